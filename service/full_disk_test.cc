// The service on a full disk, on a small tmpfs of the test's own (in a
// mount namespace of its own; as an ordinary user, in a user namespace with
// it, where this user is root): it starts again and serves what it has,
// refuses writes, and goes on writing once there is room.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"

namespace tovara::test {
namespace {

using nlohmann::json;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Moves the process (before it starts any thread) into a mount namespace of
// its own, so that what it mounts is its own and its children's only.
// Empty when done, else why the system refused.
std::string enter_own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return failed("unshare(CLONE_NEWNS)");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "the user namespace's maps could not be written";
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
  return "";
}

// Fills the file system of `dir` until not one more byte goes in; the
// filler is `dir`/filler.
void fill(const std::filesystem::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << failed("open filler");
  std::vector<char> block(64 * 1024, 'x');
  for (std::size_t size : {block.size(), std::size_t(4096), std::size_t(1)}) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  EXPECT_EQ(::write(fd, block.data(), 1), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  ::close(fd);
}

TEST(FullDisk, TheServiceStartsAndServesReadsWhenItsSchemaIsCurrent) {
  if (std::string why = enter_own_mounts(); !why.empty()) GTEST_SKIP() << "no mount namespace of our own: " << why;
  TempDir disk("disco-cheio-");
  if (::mount("tovara-teste", disk.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
    GTEST_SKIP() << failed("mount tmpfs");
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk.path()};
  ControlService svc({"--data", (disk.path() / "data").string(), "--threads", "4", "--lock-ttl", "3600"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice pc = pair_device(svc, a);
  std::string space = create_space(svc, pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {"c"}, ""});
  ASSERT_EQ(http_post_json(svc.url("/claim"), json{{"product", space + "::plano.txt"}}.dump(), pc.device_token).status,
            200);
  std::vector<std::string> reads = {"/spaces", "/spaces/config?id=" + space, "/status", "/devices"};
  std::vector<std::string> before;
  for (const auto& path : reads) before.push_back(http_get(svc.url(path), pc.device_token).body);

  svc.stop();
  fill(disk.path());
  svc.start();  // throws when it does not come to listen

  for (std::size_t i = 0; i < reads.size(); ++i) {
    HttpReply r = http_get(svc.url(reads[i]), pc.device_token);
    EXPECT_EQ(r.status, 200) << reads[i] << ": " << r.body;
    EXPECT_EQ(r.body, before[i]) << reads[i];
  }
  const std::string create = R"({"name":"Outro","kind":"pessoal","backend_kind":"nas"})";
  HttpReply refused = http_post_json(svc.url("/spaces/create"), create, pc.device_token);
  EXPECT_GE(refused.status, 500) << refused.body;
  // With room again, writes go on, and what was there still is.
  std::filesystem::remove(disk.path() / "filler");
  HttpReply made = http_post_json(svc.url("/spaces/create"), create, pc.device_token);
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(http_get(svc.url("/status"), pc.device_token).body, before[2]);
  svc.stop();
  EXPECT_EQ(svc.stderr_text().find("esquema"), std::string::npos) << svc.stderr_text();
}

}  // namespace
}  // namespace tovara::test
