/*
 * std::signal sets the disposition process-wide and discards the previous handler.
 */
#include "platform/broken_pipe.h"

#include <csignal>

namespace tovara {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tovara
