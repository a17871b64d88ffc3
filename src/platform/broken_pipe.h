// A reader that goes away (`tovara --sync-once | head -1`, a child that
// closes its input) must not end the program: SIGPIPE is ignored once, at
// start-up, so such a write fails with EPIPE and the writer goes on. A
// child started by the process runner gets the default disposition back.
#pragma once

namespace tovara {

// Ignores SIGPIPE for the whole process; called first thing in main.
void ignore_broken_pipes();

}  // namespace tovara
