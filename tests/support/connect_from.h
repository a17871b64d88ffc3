// A client connection from a loopback address of the test's choosing, for
// tests and benchmarks that need many sources (the service tells callers
// apart by address).
#pragma once

#include <string>

namespace tovara::test {

// A blocking TCP connection from `from` (an IPv4 address of 127/8) to
// 127.0.0.1:port; -1 when it could not be made. A receive buffer other
// than 0 is set before the handshake, so that a client that never reads
// stalls the service's writes after a few replies.
int connect_from(int port, const std::string& from, int receive_buffer = 0);

}  // namespace tovara::test
