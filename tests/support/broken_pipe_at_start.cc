// Test programs start as the program does: SIGPIPE ignored, so a child that
// closes its input or a reader that goes away ends no test.
#include "platform/broken_pipe.h"

namespace {

[[maybe_unused]] const bool kIgnored = (tovara::ignore_broken_pipes(), true);

}  // namespace
