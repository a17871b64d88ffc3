// Deny entries: a folder made read-only for the current user while another
// device holds its edit lock, and made writable again when the lock goes.
//
// The calls keep the shape of the Windows tool icacls (six argument texts),
// carried out by the platform's ReadonlyTree; the user is looked up once per
// Acl and then kept.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/readonly_tree.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kIcaclsStartFailed = "falha ao executar icacls";
inline constexpr const char* kWhoamiFailed = "whoami";
inline constexpr const char* kIcaclsPartial = "icacls parcial: {}";

class Acl {
 public:
  explicit Acl(std::shared_ptr<ReadonlyTree> tree);

  // One tool run. A tool that cannot be started fails with "falha ao
  // executar icacls" (cause: the system's error); a non-zero status is
  // logged as WARN "icacls parcial: {}" with the trimmed output, and counts
  // as success.
  Status run_icacls(const std::array<std::string, 6>& args);

  // The current user, trimmed; kept after the first success (a failure,
  // "whoami" with the system's error as cause, is tried again next time).
  Result<std::string> whoami_user();

  // Makes the folder and everything below it read-only for the current user.
  Status deny_write(const std::string& path);

  // Removes the current user's deny entries from the folder and everything
  // below it; never fails (a path that is not UTF-8 is skipped).
  void remove_deny(const std::filesystem::path& path);

 private:
  std::shared_ptr<ReadonlyTree> tree_;
  std::mutex user_mu_;
  std::optional<std::string> user_;
};

// An Acl over the system's ReadonlyTree.
std::shared_ptr<Acl> system_acl();

}  // namespace tovara
