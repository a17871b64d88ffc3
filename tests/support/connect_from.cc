/*
 * Makes one outgoing loopback TCP connection whose source address the caller picks, and returns
 * the connected descriptor or -1.
 */
#include "support/connect_from.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tovara::test {

int connect_from(int port, const std::string& from, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  // The source keeps port 0, so bind lets the system choose it. Any failed step, including a
  // malformed `from`, closes the socket before returning -1.
  if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 || ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tovara::test
