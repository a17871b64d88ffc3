// The process and its HTTP surface: command line, first line, clean stop on
// SIGTERM, data kept across a restart, cross-origin rules for the page,
// limits, unknown routes, concurrent claims.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/totp.h"

namespace tovara::test {
namespace {

using nlohmann::json;

// Outcome of one run of the control binary: status is the exit code, or 128 plus the signal number
// when a signal ended the process, and stays -1 only if waitpid never fills it; out holds every
// byte the process wrote to standard output.
struct ProcessRun {
  int status = -1;
  std::string out;
};

// Runs tovara-control with args; when stop_after_first_line, sends SIGTERM
// once the first line arrived. Gives the exit status and standard output.
ProcessRun run_control(std::vector<std::string> args, bool stop_after_first_line) {
  // execv takes the program path as argv[0], so the binary's path goes in front of the caller's
  // arguments.
  args.insert(args.begin(), control_binary_path());
  std::vector<char*> argv;
  // The char pointers point into the strings of args, which this function owns by value, so they
  // stay valid until execv has copied them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // O_CLOEXEC closes both original pipe ends in the child at exec; only the dup2'd copy on stdout
  // survives, so the parent's read sees end of file as soon as the child, and anything inheriting
  // its stdout, has exited.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    // Standard error goes to /dev/null, so only standard output is captured and compared; the
    // port-in-use case relies on stdout staying empty.
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Status 127 when execv fails; _exit skips atexit handlers and stdio flushing that the forked
    // copy of the test process would otherwise repeat.
    _exit(127);
  }
  // The parent must drop its write end, or read would never return 0 and the loop would hang after
  // the child exits.
  close(out[1]);
  ProcessRun run;
  char c;
  // One byte per read, so the SIGTERM goes out right after the first newline rather than after
  // some larger buffer fills.
  while (read(out[0], &c, 1) == 1) {
    run.out.push_back(c);
    if (c == '\n' && stop_after_first_line) {
      kill(pid, SIGTERM);
      // Cleared so the signal is sent only once; the loop keeps reading until end of file, so
      // anything printed while stopping is also captured.
      stop_after_first_line = false;
    }
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // For example, a process killed by SIGKILL (9) yields 137, while a clean stop on SIGTERM yields
  // its own exit code, which the tests expect to be 0.
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

TEST(CommandLine, HelpListsEveryOption) {
  ProcessRun r = run_control({"--help"}, false);
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--listen",
                          "--data",
                          "--config",
                          "--allow-origin",
                          "--public-url",
                          "--lock-ttl",
                          "--signin-ttl",
                          "--invite-code-days",
                          "--pwhash-ops",
                          "--pwhash-mem",
                          "--max-failures",
                          "--max-invites",
                          "--lockout-seconds",
                          "--max-body",
                          "--threads",
                          "--max-unsent",
                          "--issuer",
                          "--r2-account-id",
                          "--r2-endpoint",
                          "--r2-access-key-id",
                          "--r2-secret-access-key",
                          "--google-token-url",
                          "--google-client-id",
                          "--google-client-secret",
                          "--google-ca-file",
                          "--help"}) {
    // A substring search, so each option only has to appear somewhere in the help output.
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
}

TEST(CommandLine, BadArgumentsExitWithStatus2) {
  TempDir dir;
  // The cases are no arguments at all (no --data), --data with no value, an unknown option, a lock
  // TTL below its minimum of 1, a listen address without a port, a settings file that does not
  // exist, and an access key id containing a newline.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {},
           {"--data"},
           {"--data", dir.str(), "--nao-existe", "1"},
           {"--data", dir.str(), "--lock-ttl", "0"},
           {"--data", dir.str(), "--listen", "127.0.0.1"},
           {"--data", dir.str(), "--config", (dir / "falta.json").string()},
           {"--data", dir.str(), "--r2-access-key-id", "a\nb"},
       }) {
    // The last argument labels a failure; the empty argument list prints an empty label.
    EXPECT_EQ(run_control(args, false).status, 2) << (args.empty() ? "" : args.back());
  }
}

TEST(CommandLine, FirstLineNamesThePortAndSigtermStopsCleanly) {
  TempDir dir;
  // Port 0 asks the system for a free port, and true sends SIGTERM once the first line has
  // arrived.
  ProcessRun r = run_control({"--listen", "127.0.0.1:0", "--data", (dir / "d").string()}, true);
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(r.out.rfind("listening on 127.0.0.1:", 0), 0u) << r.out;
  EXPECT_NE(r.out.substr(23, 1), "0");
}

TEST(CommandLine, PortInUseIsAnError) {
  ControlService svc;
  TempDir dir;
  // svc already holds this port, so the second process cannot bind it.
  ProcessRun r = run_control({"--listen", "127.0.0.1:" + std::to_string(svc.port()), "--data", dir.str()}, false);
  EXPECT_EQ(r.status, 1);
  // Empty output shows the first line is printed only once connections are accepted.
  EXPECT_EQ(r.out, "");
}

TEST(Persistence, EverythingSurvivesARestart) {
  // A TTL of an hour keeps the claim made below alive across the restart, so /status must report
  // the same lock before and after.
  ControlService svc({"--lock-ttl", "3600"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice pc = pair_device(svc, a);
  TestAccount b = register_invited_account(svc, pc.device_token, "b@exemplo.com");
  TestDevice bpc = pair_device(svc, b);
  std::string space = create_space(svc, pc.device_token, "Casa", "compartilhado");
  share_space(svc, pc.device_token, space, b.email, bpc.device_token);
  // The claimed product key is the space id followed by "::" and a name within it.
  ASSERT_EQ(http_post_json(svc.url("/claim"), json{{"product", space + "::x"}}.dump(), pc.device_token).status, 200);
  // Raw bodies are kept so the replies after the restart can be compared byte for byte.
  std::string before_spaces = http_get(svc.url("/spaces"), bpc.device_token).body;
  std::string before_config = http_get(svc.url("/spaces/config?id=" + space), bpc.device_token).body;
  std::string before_locks = http_get(svc.url("/status"), bpc.device_token).body;

  svc.restart();

  EXPECT_EQ(http_get(svc.url("/spaces"), bpc.device_token).body, before_spaces);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + space), bpc.device_token).body, before_config);
  EXPECT_EQ(http_get(svc.url("/status"), bpc.device_token).body, before_locks);
  // a paired exactly one device, and that pairing must still be recorded after the restart.
  EXPECT_EQ(json::parse(http_get(svc.url("/devices"), pc.device_token).body)["devices"].size(), 1u);
  // Password, second factor and recovery codes too.
  EXPECT_FALSE(sign_in(svc, b).empty());
  // Recovery needs password, e-mail and one of the recovery codes given at registration, so this
  // checks that the codes were stored too.
  HttpReply rec =
      http_post_json(svc.url("/auth/recover"),
                     json{{"email", a.email}, {"password", a.password}, {"code", a.recovery_codes.back()}}.dump());
  EXPECT_EQ(rec.status, 200) << rec.body;
  // The database is private to the service's user.
  for (const auto& entry : std::filesystem::directory_iterator(svc.data_dir())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Mask 077 covers all group and other permission bits; each entry in the data folder must have
    // none of them.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
  // Nothing secret went to the log.
  std::string log = svc.stderr_text();
  for (const auto& secret : {pc.device_token, a.totp_secret, a.password, a.recovery_codes.back()}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST(Cors, ThePagesOriginMayCallTheAccountInterface) {
  ControlService svc;
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.url = svc.url("/auth/login");
  // Origin is kept first because the checks further down replace headers[0] to try another origin
  // with the same request.
  pre.headers = {{"Origin", "tovara://localhost"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type"}};
  HttpReply r = http_request(pre);
  // A permitted preflight is answered 204 and must echo the exact origin, method and requested
  // header.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tovara://localhost");
  EXPECT_NE(r.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_NE(r.header("Access-Control-Allow-Headers").find("content-type"), std::string::npos);

  HttpRequest post;
  post.method = "POST";
  post.url = svc.url("/auth/status");
  post.body = R"({"email":"a@exemplo.com"})";
  post.headers = {{"Origin", "tovara://localhost"}, {"Content-Type", "application/json"}};
  r = http_request(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tovara://localhost");
  // Refusals carry it too, so the page can read them.
  post.body = "{}";
  r = http_request(post);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tovara://localhost");

  // Any other origin gets nothing.
  pre.headers[0].second = "https://malicioso.exemplo";
  r = http_request(pre);
  // A preflight from an unlisted origin gets 403 and no allow-origin header, so a browser will not
  // send the real request.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
  post.headers[0].second = "https://malicioso.exemplo";
  // The real request from the unlisted origin may be answered, but without the header a browser
  // keeps the page from reading the reply.
  EXPECT_EQ(http_request(post).header("Access-Control-Allow-Origin"), "");
}

TEST(Cors, OriginIsASetting) {
  ControlService svc({"--allow-origin", "http://tovara.localhost", "--allow-origin", "tovara://app"});
  for (const char* origin : {"http://tovara.localhost", "tovara://app"}) {
    HttpRequest pre;
    pre.method = "OPTIONS";
    pre.url = svc.url("/auth/status");
    pre.headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
    HttpReply r = http_request(pre);
    EXPECT_EQ(r.status, 204) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.url = svc.url("/auth/status");
  pre.headers = {{"Origin", "tovara://localhost"}};
  EXPECT_EQ(http_request(pre).status, 403);
}

TEST(Limits, LargeBodiesUnknownRoutesAndMethods) {
  // With a 2048-byte limit, a body of more than 4096 bytes must be refused with 413 and a JSON
  // ok:false reply.
  ControlService svc({"--max-body", "2048"});
  HttpReply big = http_post_json(svc.url("/auth/status"), "{\"email\":\"" + std::string(4096, 'a') + "@x.com\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json_bool(big.body, "ok"), false);
  for (const auto& r :
       {http_get(svc.url("/nada")), http_post_json(svc.url("/nada"), "{}"), http_get(svc.url("/claim"))}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_bool(r.body, "ok"), false);
    EXPECT_FALSE(json_string(r.body, "error").value_or("").empty());
  }
  // Byte 0xff never occurs in valid UTF-8, so the JSON string is rejected with 400.
  HttpReply bad_utf8 = http_post_json(svc.url("/auth/status"), "{\"email\":\"a\xff@x.com\"}");
  EXPECT_EQ(bad_utf8.status, 400);
}

TEST(Concurrency, ExactlyOneOfManySimultaneousClaimsWins) {
  ControlService svc;
  // Eight people with a device each, all in one shared space: a new account
  // pairs its first device on its confirming code, where eight devices of
  // one account would wait for seven fresh second-factor steps.
  TestAccount a = register_account(svc, "a@exemplo.com");
  std::vector<TestDevice> devices;
  devices.push_back(pair_device(svc, a, "PC 0"));
  std::string space = create_space(svc, devices[0].device_token, "Casa", "compartilhado");
  for (int i = 1; i < 8; ++i) {
    std::string email = "p" + std::to_string(i) + "@exemplo.com";
    TestAccount p = register_invited_account(svc, devices[0].device_token, email);
    devices.push_back(pair_device(svc, p, "PC " + std::to_string(i)));
    share_space(svc, devices[0].device_token, space, email, devices.back().device_token);
  }
  for (int round = 0; round < 5; ++round) {
    // A fresh key each round, so a lock left over from an earlier round cannot decide the outcome.
    std::string key = space + "::pasta" + std::to_string(round);
    // Atomic counters, because all eight threads update them at once.
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (const auto& d : devices) {
      // Each thread gets its own copy of the token; key, svc and the counters are captured by
      // reference, which holds because every thread is joined before the round ends.
      threads.emplace_back([&, token = d.device_token] {
        HttpReply r = http_post_json(svc.url("/claim"), json{{"product", key}}.dump(), token);
        if (r.status == 200) ++wins;
        if (r.status == 409) ++refusals;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << key;
    // Seven refusals means every losing claim got 409 and none got some other status.
    EXPECT_EQ(refusals.load(), 7) << key;
  }
}

TEST(Concurrency, OfSeveralFirstRegistrationsTheFirstToConfirmIsTheOnlyOne) {
  ControlService svc;
  std::vector<std::pair<std::string, std::string>> pending;  // e-mail, secret
  for (int i = 0; i < 8; ++i) {
    std::string email = "p" + std::to_string(i) + "@exemplo.com";
    HttpReply r =
        http_post_json(svc.url("/auth/register"),
                       json{{"email", email}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}}.dump());
    // While no account is confirmed, each of the eight registrations without an invitation code is
    // accepted and returns its own second-factor secret.
    ASSERT_EQ(r.status, 200) << r.body;
    pending.emplace_back(email, json_string(r.body, "totp_secret").value_or(""));
  }
  std::atomic<int> confirmed{0}, refused{0};
  std::vector<std::thread> threads;
  for (const auto& [email, secret] : pending) {
    // Copied with init-captures, because structured bindings cannot be captured by a lambda before
    // C++20.
    threads.emplace_back([&, email = email, secret = secret] {
      HttpReply r =
          http_post_json(svc.url("/auth/totp-confirm"), json{{"email", email}, {"code", totp_code(secret)}}.dump());
      if (r.status == 200) ++confirmed;
      if (r.status == 403) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(confirmed.load(), 1);
  // The losers get 403, not another error, so only one account became the first.
  EXPECT_EQ(refused.load(), 7);
  // Now a new address needs an invitation.
  HttpReply st = http_post_json(svc.url("/auth/register"),
                                R"({"email":"nova@exemplo.com","password":"senha-forte","name":"","code":""})");
  // With a confirmed account in place, registering without an invitation code is refused.
  EXPECT_EQ(st.status, 403) << st.body;
}

}  // namespace
}  // namespace tovara::test
