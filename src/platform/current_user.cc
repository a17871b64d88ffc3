#include "platform/current_user.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/atomic_file.h"

namespace tovara {

Result<std::string> current_user_name() {
  uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error(os_error_text(rc));
    // A user without an entry in the database (a container's bare uid) is
    // named by its number, which the read-only tree accepts as well.
    if (!found) return std::to_string(uid);
    return std::string(found->pw_name);
  }
}

}  // namespace tovara
