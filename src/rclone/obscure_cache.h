// rclone's obscured form of each secret, made once and kept.
//
// `rclone obscure` is a process of its own (a quarter of a second on a busy
// machine) and prints a different text at every run, so obscuring anew at
// every refresh cost one or two processes per encrypted space before each
// round, and rclone.gen.conf, never the same twice, was rewritten each time.
// The forms are kept in memory for the life of the process and, for the
// next process (`--sync-once`, the next start), sealed in a file of the data
// folder (platform/seal.h): an obscured form is the secret itself to anyone
// who runs `rclone reveal`, so no copy of it is kept in the clear besides
// rclone.gen.conf, which rclone has to read.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// The sealed file in the data folder.
inline constexpr const char* kObscureCacheName = "rclone.obscured";

class ObscureCache {
 public:
  using Make = std::function<Result<std::string>(std::string_view secret)>;

  // `file` is read at the first question, not here.
  explicit ObscureCache(std::filesystem::path file);

  // The kept form of `secret`, or else the one `make` gives, which is kept.
  // A failure of `make` is returned as it is and nothing is kept.
  Result<std::string> obscured(std::string_view secret, const Make& make);
  // `obscured` with `make` as a function of the secret alone; the cache
  // must outlive it.
  Make obscurer(Make make);

  // Forgets the secrets that were not asked for since the previous save
  // (those of spaces gone from the list, keys that changed) and seals what
  // is left into the file, replaced atomically, mode 0600 — only when that
  // differs from what the file holds. A failure leaves the forms in memory.
  Status save();

  // Forgets every form and deletes the file (the device is unpaired).
  void forget();

 private:
  void load();

  std::filesystem::path file_;
  bool loaded_ = false;
  std::map<std::string, std::string, std::less<>> kept_;   // secret -> obscured form
  std::map<std::string, std::string, std::less<>> saved_;  // what the file holds
  std::set<std::string, std::less<>> asked_;
};

}  // namespace tovara
