// Making a folder tree read-only for this user (on Linux for every account
// but root, see below), and lifting it again: each call covers the folder and
// everything below it, and goes on after an entry fails, reporting only the
// entries that failed.
//
// The Linux implementation removes the write bits (user, group, other) of
// every entry and remembers each entry's previous mode in the extended
// attribute "user.tovara.mode" (octal text); the restore puts the remembered
// modes back and clears the attribute. Entries without a remembered mode
// are left alone by the restore, and a second deny keeps the first
// remembered mode. Symbolic links are never followed, and entries other
// than folders and regular files are skipped. Mode bits are not per user:
// the tree becomes read-only for every account but root (which ignores
// modes), the current user included, which is what the system needs. (A
// Windows implementation would add and remove the user's deny entry with
// icacls inside its own file.)
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace tovara {

// Attribute that holds an entry's mode from before the deny.
inline constexpr const char* kReadonlyModeXattr = "user.tovara.mode";

// What one call did: status 0 when every entry was handled; otherwise a
// non-zero status with one line per failed entry and a closing summary (a
// partial application), or one line saying why nothing was done.
struct ReadonlyTreeOutcome {
  int status = 0;
  std::string output;
};

class ReadonlyTree {
 public:
  virtual ~ReadonlyTree() = default;
  // Denies `user` writing in the folder and everything below it. The error
  // stands for a facility that could not be used at all.
  virtual Result<ReadonlyTreeOutcome> deny_write(const std::filesystem::path& folder, const std::string& user) = 0;
  // Takes back what deny_write did to the folder and everything below it.
  virtual Result<ReadonlyTreeOutcome> restore(const std::filesystem::path& folder, const std::string& user) = 0;
  // The current user's account name, as the user arguments above name it.
  virtual Result<std::string> current_user() = 0;
};

// The implementation for this system (mode bits and extended attributes).
std::shared_ptr<ReadonlyTree> system_readonly_tree();

// Whether the entry itself (a link not followed) carries the mark that a
// deny leaves on it until its restore. Lets the start-up find folders left
// read-only when the record of them is lost.
bool carries_read_only_mark(const std::filesystem::path& entry);

}  // namespace tovara
