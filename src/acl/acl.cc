#include "acl/acl.h"

#include "platform/log.h"
#include "platform/text.h"

namespace tovara {
namespace {

// The grant of the deny form: write, inherited by files and folders below.
constexpr const char* kDenyGrantSuffix = ":(OI)(CI)W";

}  // namespace

Acl::Acl(std::shared_ptr<ReadonlyTree> tree) : tree_(std::move(tree)) {}

Status Acl::run_icacls(const std::array<std::string, 6>& args) {
  auto run = tree_->run(args);
  if (!run.ok()) return std::move(run).error().context(kIcaclsStartFailed);
  if (run->status != 0)
    log::warn(log::kAcl, "icacls parcial: " + trimmed(run->output));
  return {};
}

Result<std::string> Acl::whoami_user() {
  {
    std::lock_guard lock(user_mu_);
    if (user_) return *user_;
  }
  auto found = tree_->current_user();
  if (!found.ok()) return std::move(found).error().context(kWhoamiFailed);
  std::string user = trimmed(*found);
  std::lock_guard lock(user_mu_);
  if (!user_) user_ = user;
  return user;
}

Status Acl::deny_write(const std::string& path) {
  std::string user = TRY(whoami_user());
  return run_icacls({path, "/deny", user + kDenyGrantSuffix, "/T", "/C", "/Q"});
}

void Acl::remove_deny(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return;
  auto user = whoami_user();
  if (!user.ok()) return;
  (void)run_icacls({path.native(), "/remove:d", *user, "/T", "/C", "/Q"});
}

std::shared_ptr<Acl> system_acl() { return std::make_shared<Acl>(system_readonly_tree()); }

}  // namespace tovara
