/*
 * Wraps a ReadonlyTree so that a folder is denied or restored for the current user, whose name is
 * looked up once and then kept in user_ under user_mu_. Both deny_write and remove_deny get the
 * user through whoami_user and then pass the tree's outcome to report. report wraps a failure to
 * run in a "falha ao executar icacls" context, and logs a non-zero status as partial while still
 * returning success.
 */
#include "acl/acl.h"

#include "platform/log.h"
#include "platform/text.h"

namespace tovara {

Acl::Acl(std::shared_ptr<ReadonlyTree> tree) : tree_(std::move(tree)) {}

Status Acl::report(Result<ReadonlyTreeOutcome> outcome) {
  if (!outcome.ok()) return std::move(outcome).error().context(kIcaclsStartFailed);
  if (outcome->status != 0) log::warn(log::kAcl, kIcaclsPartial, {{"output", trimmed(outcome->output)}});
  return ok_status();
}

Result<std::string> Acl::whoami_user() {
  {
    MutexLock lock(user_mu_);
    if (user_) return *user_;
  }
  // The lookup runs with the lock released, so two threads may both look the user up; the first to
  // store its result wins, and every later call returns the stored name.
  auto found = tree_->current_user();
  if (!found.ok()) return std::move(found).error().context(kWhoamiFailed);
  std::string user = trimmed(*found);
  MutexLock lock(user_mu_);
  if (!user_) user_ = user;
  return user;
}

Status Acl::deny_write(const std::string& path) {
  std::string user = TRY(whoami_user());
  return report(tree_->deny_write(path, user));
}

void Acl::remove_deny(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return;
  auto user = whoami_user();
  if (!user.ok()) return;
  (void)report(tree_->restore(path, *user));
}

std::shared_ptr<Acl> system_acl() { return std::make_shared<Acl>(system_readonly_tree()); }

}  // namespace tovara
