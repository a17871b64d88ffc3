#include "platform/process.h"

#include "platform/broken_pipe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tovara {
namespace {

ProcessSpec sh(std::string script) {
  // Tests drive /bin/sh as the child program; the runner itself never uses a shell.
  ProcessSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RunProcess, ArgumentsReachTheChildUnsplit) {
  ProcessSpec cmd;
  cmd.program = "printf";  // found on the search path
  cmd.args = {"[%s]", "a b", "", "$HOME", "'q'\"", "x;y|z"};
  auto r = run_process(cmd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->out, "[a b][][$HOME]['q'\"][x;y|z]");
  EXPECT_TRUE(r->status.success());
}

TEST(RunProcess, ExitStatusAndSignal) {
  auto r = run_process(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, (ExitStatus{true, 3}));
  EXPECT_EQ(r->status.describe(), "exit code: 3");
  EXPECT_FALSE(r->status.success());

  auto k = run_process(sh("kill -9 $$"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->status, (ExitStatus{false, SIGKILL}));
  EXPECT_EQ(k->status.describe(), "signal: 9");
}

// The child starts with no signal blocked and no ignored SIGPIPE, whatever
// the starting thread blocks, and that thread's own mask is as it was.
TEST(RunProcess, ChildGetsDefaultSignalsAndTheParentKeepsItsMask) {
  ignore_broken_pipes();
  sigset_t blocked, before, after;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  auto r = run_process(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  size_t ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r->out;
  const unsigned long long ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << r->out;  // the program ignores it; the child must not
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(RunProcess, MissingProgramIsAnError) {
  ProcessSpec cmd;
  cmd.program = "tovara-programa-que-nao-existe";
  auto r = run_process(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");

  cmd.program = "/nao/existe/prog";
  r = run_process(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");

  cmd.program = "/tmp";  // a folder cannot be executed
  r = run_process(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Permission denied (os error 13)");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond a pipe's buffer.
  auto r =
      run_process(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                     "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 64u * 65536u);
  EXPECT_EQ(r->err.size(), 64u * 65536u);
  EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, InvalidUtf8IsReplacedAndReadingGoesOn) {
  // An invalid byte early, then more output than a pipe holds.
  auto r =
      run_process(sh("printf 'a\\377b'; head -c 200000 /dev/zero | tr '\\0' z; "
                     "printf '\\303' >&2; echo fim >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->out_valid_utf8);
  EXPECT_EQ(r->out.substr(0, 5),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->out.size(), 5u + 200000u);
  EXPECT_FALSE(r->err_valid_utf8);
  EXPECT_EQ(r->err,
            "\xEF\xBF\xBD"
            "fim\n");
}

TEST(RunProcess, StandardInput) {
  ignore_broken_pipes();  // as the program does at start-up
  ProcessSpec cmd = sh("cat; echo fim");
  cmd.stdin_mode = StdinMode::kBytes;
  cmd.stdin_bytes = std::string("segredo\n\0x", 10);
  auto r = run_process(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, std::string("segredo\n\0xfim\n", 14));

  // Large input while the child also writes a lot: no deadlock either way.
  cmd = sh("cat; head -c 300000 /dev/zero >&2");
  cmd.stdin_mode = StdinMode::kBytes;
  cmd.stdin_bytes.assign(1 << 20, 'i');
  r = run_process(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_EQ(r->err.size(), 300000u);

  // A child that reads nothing and exits: the unread input is dropped, and
  // the program is not ended by SIGPIPE.
  cmd = sh("exit 0");
  cmd.stdin_mode = StdinMode::kBytes;
  cmd.stdin_bytes.assign(1 << 20, 'i');
  r = run_process(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.success());

  // The default is an empty standard input.
  r = run_process(sh("wc -c"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.find_first_not_of(' '), r->out.find('0'));
}

TEST(RunProcess, EnvironmentChangesAndWorkingFolder) {
  test::ScopedEnv env;
  env.set("TOVARA_PROC_TEST_KEEP", "k");
  env.set("TOVARA_PROC_TEST_DROP", "d");
  ProcessSpec cmd =
      sh("echo \"$TOVARA_PROC_TEST_KEEP|${TOVARA_PROC_TEST_DROP-unset}|"
         "$TOVARA_PROC_TEST_NEW\"; pwd");
  cmd.env = {{"TOVARA_PROC_TEST_DROP", std::nullopt}, {"TOVARA_PROC_TEST_NEW", "a=b c"}};
  cmd.cwd = "/";
  auto r = run_process(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "k|unset|a=b c\n/\n");
}

TEST(Child, StreamsStandardErrorLineByLine) {
  ProcessSpec cmd =
      sh("printf 'um\\r\\ndois\\n\\ntr\\377s\\n'; "
         "printf 'um\\r\\ndois\\n\\ntr\\377s\\nsem fim' >&2; "
         "head -c 1000000 /dev/zero");
  auto child = spawn_process(cmd);
  ASSERT_TRUE(child.ok()) << child.error().text();
  std::vector<OutputLine> lines;
  std::thread::id reader;
  auto run = child->stream([&](const OutputLine& line) {
    reader = std::this_thread::get_id();
    lines.push_back(line);
  });
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(reader, std::this_thread::get_id());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "um");
  EXPECT_EQ(lines[1].text, "dois");
  EXPECT_EQ(lines[2].text, "");
  EXPECT_EQ(lines[3].text, "tr\xEF\xBF\xBDs");
  EXPECT_FALSE(lines[3].valid_utf8);
  EXPECT_TRUE(lines[2].valid_utf8);
  EXPECT_EQ(lines[4].text, "sem fim");
  EXPECT_TRUE(run->status.success());
  EXPECT_FALSE(run->out_valid_utf8);
  EXPECT_EQ(run->out.size(), std::string("um\r\ndois\n\ntr\xEF\xBF\xBDs\n").size() + 1000000u);
}

TEST(Child, StreamKeepsReadingAfterInvalidBytesOnStandardError) {
  // Far more than a pipe holds comes after the invalid byte; a reader that
  // stopped there would leave the child blocked.
  ProcessSpec cmd =
      sh("printf '\\377\\n' >&2; i=0; while [ $i -lt 2000 ]; do "
         "echo 'Transferred: linha de progresso bem comprida para encher' >&2; "
         "i=$((i+1)); done; exit 4");
  auto child = spawn_process(cmd);
  ASSERT_TRUE(child.ok());
  size_t count = 0;
  auto run = child->stream([&](const OutputLine&) { ++count; });
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(count, 2001u);
  EXPECT_EQ(run->status, (ExitStatus{true, 4}));
}

TEST(Child, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = spawn_process(sh("sleep 60"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    ASSERT_TRUE(process_exists(pid));
  }
  // Killed and reaped: the pid is gone (not even a zombie is left).
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// The handle of a child let go on purpose: never destroyed (its destructor
// would end the child), and still reachable, so no leak is reported.
Child* g_released_child = nullptr;

TEST(Child, KillWithParentEndsTheChildWithItsStartingThread) {
  // The child's pid comes back from a thread that started it and then ends
  // without waiting (the handle is released on purpose).
  pid_t pid = -1;
  std::thread([&] {
    auto child = spawn_process(sh("sleep 60"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    g_released_child = new Child(std::move(*child));  // only the parent-death signal ends it
  }).join();
  ASSERT_GT(pid, 0);
  int status = 0;
  // The kernel kills it when the starting thread ends; reap it here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(r, pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Child, WaitWithoutReading) {
  auto child = spawn_process(sh("head -c 1000000 /dev/zero; exit 2"));
  ASSERT_TRUE(child.ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  // The pipe was closed first, so the child ended on EPIPE/SIGPIPE or finished.
  EXPECT_FALSE(st->success());
  EXPECT_FALSE(child->running());
}

}  // namespace
}  // namespace tovara
