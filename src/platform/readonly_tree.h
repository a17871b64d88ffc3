// Making a folder tree read-only for the current user, and lifting it again.
//
// The facility speaks in the shape of the Windows tool icacls, six argument
// texts per call, so the callers above it (src/acl) are the same on every
// platform:
//   deny:    {path, "/deny", "<user>:(OI)(CI)W", "/T", "/C", "/Q"}
//   remove:  {path, "/remove:d", "<user>", "/T", "/C", "/Q"}
// "/T" covers the folder and everything below it, "/C" goes on after an
// entry fails, "/Q" leaves out the messages of entries that succeeded.
//
// The Linux implementation removes the write bits (user, group, other) of
// every entry and remembers each entry's previous mode in the extended
// attribute "user.tovara.mode" (octal text); the removal puts the remembered
// modes back and clears the attribute. Entries without a remembered mode
// are left alone by the removal, and a second deny keeps the first
// remembered mode. Symbolic links are never followed, and entries other
// than folders and regular files are skipped. Mode bits are not per user:
// the tree becomes read-only for every account but root (which ignores
// modes), the current user included, which is what the system needs.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/result.h"

namespace tovara {

// Attribute that holds an entry's mode from before the deny.
inline constexpr const char* kReadonlyModeXattr = "user.tovara.mode";

// What one call did, as the tool reports it: status 0 when every entry was
// handled; otherwise a non-zero status with one line per failed entry and a
// closing summary (a partial application).
struct ReadonlyTreeOutcome {
  int status = 0;
  std::string output;
};

class ReadonlyTree {
 public:
  virtual ~ReadonlyTree() = default;
  // Runs one deny or removal in the six-argument shape above. The error
  // stands for a tool that could not be started at all.
  virtual Result<ReadonlyTreeOutcome> run(const std::array<std::string, 6>& args) = 0;
  // The current user's account name, as the tool's user argument names it.
  virtual Result<std::string> current_user() = 0;
};

// The implementation for this system (mode bits and extended attributes).
std::shared_ptr<ReadonlyTree> system_readonly_tree();

}  // namespace tovara
