// Deny entries: a folder made read-only while another device holds its edit
// lock, and made writable again when the lock goes. On Linux that binds every
// local account but root, this user included (acl/readonly_tree.h).
//
// Carried out by the platform's ReadonlyTree; the user is looked up once per
// Acl and then kept. The texts name the tool the entries are the deny
// entries of on Windows (icacls), which the log and the errors keep.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "acl/readonly_tree.h"
#include "common/mutex.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kIcaclsStartFailed = "falha ao executar icacls";
inline constexpr const char* kWhoamiFailed = "whoami";
inline constexpr const char* kIcaclsPartial = "icacls parcial";

class Acl {
 public:
  explicit Acl(std::shared_ptr<ReadonlyTree> tree);

  // The current user, trimmed; kept after the first success (a failure,
  // "whoami" with the system's error as cause, is tried again next time).
  Result<std::string> whoami_user();

  // Makes the folder and everything below it read-only for the current user.
  // A facility that cannot be used fails with "falha ao executar icacls"
  // (cause: the system's error); a partial application is logged as WARN
  // "icacls parcial" with the trimmed output, and counts as success.
  Status deny_write(const std::string& path);

  // Removes the current user's deny entries from the folder and everything
  // below it; never fails (a path that is not UTF-8 is skipped).
  void remove_deny(const std::filesystem::path& path);

 private:
  Status report(Result<ReadonlyTreeOutcome> outcome);

  std::shared_ptr<ReadonlyTree> tree_;
  Mutex user_mu_;
  std::optional<std::string> user_ GUARDED_BY(user_mu_);
};

// An Acl over the system's ReadonlyTree.
std::shared_ptr<Acl> system_acl();

}  // namespace tovara
