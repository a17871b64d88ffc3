#include "platform/open_url.h"

#include <utility>

#include "platform/process.h"
#include "platform/thread.h"

namespace tovara {

Status open_url(const std::string& url) {
  ProcessSpec cmd;
  cmd.program = kOpenUrlProgram;
  cmd.args = {url};
  // The browser it starts must not die with the thread that asked for it.
  cmd.kill_with_parent = false;
  auto child = spawn_process(cmd);
  if (!child.ok()) return std::move(child).error();
  // xdg-open returns once the handler is launched; reap it off this thread.
  // When the system refuses that thread, the child goes with the body that
  // would have waited for it (killed and reaped here) and the call fails.
  return start_detached_thread({"tovara-open"}, [c = std::move(child).value()]() mutable { (void)c.wait(); });
}

}  // namespace tovara
