/*
 * Moves the calling process into a new network namespace, falling back to a new user namespace
 * together with it when that is refused for lack of privilege, and brings up the namespace's lo
 * through ioctl on a throwaway socket. add_loopback_address then gives that lo IPv6 /128
 * addresses. Both return an empty string on success, else a message built from errno.
 */
#include "support/own_loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace tovara::test {
namespace {

// Must run right after the failing call, before anything else can change errno.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The kernel's argument of SIOCSIFADDR for an IPv6 address (linux/ipv6.h's
// in6_ifreq, whose header does not go along with the C library's).
struct Ipv6AddressRequest {
  in6_addr addr;
  std::uint32_t prefix_len;
  int if_index;
};

}  // namespace

std::string enter_own_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Only EPERM leads to the user-namespace fallback; any other refusal is reported.
    if (errno != EPERM) return failed("unshare(CLONE_NEWNET)");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // uid and gid were read before this call, since inside the new user namespace they are not yet
    // mapped.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    // setgroups must be denied before an unprivileged process may write gid_map; each map makes
    // the outer id root inside, e.g. uid 1000 gives "0 1000 1".
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "the user namespace's maps could not be written";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    error = failed("SIOCGIFFLAGS lo");
  } else {
    // A new namespace's lo starts down; its flags are read first so only the up and running bits
    // are added.
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) error = failed("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return error;
}

std::string add_loopback_address(const std::string& ipv6) {
  Ipv6AddressRequest request{};
  if (::inet_pton(AF_INET6, ipv6.c_str(), &request.addr) != 1) return "not an IPv6 address: " + ipv6;
  request.prefix_len = 128;
  request.if_index = static_cast<int>(::if_nametoindex("lo"));
  // if_nametoindex gives 0 when there is no such interface.
  if (request.if_index == 0) return failed("if_nametoindex lo");
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket(AF_INET6)");
  std::string error;
  if (::ioctl(fd, SIOCSIFADDR, &request) != 0) error = failed(("SIOCSIFADDR " + ipv6).c_str());
  ::close(fd);
  return error;
}

}  // namespace tovara::test
