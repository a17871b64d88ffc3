// Reading the command line and the settings file.
#include "settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovara::service {
namespace {

// parse_settings ignores argv[0], so a program name is put in front and each test lists only the
// options it means.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovara-control");
  return parse_settings(args);
}

TEST(Settings, DefaultsAreLoopbackAndThePagesOrigin) {
  // Only --data is given, so every other field must keep its built-in value; R2 stays unconfigured
  // because none of its keys has one, and an empty token_url means Google sign-in is refused.
  auto p = parse({"--data", "/tmp/x"});
  ASSERT_TRUE(p.settings) << p.message;
  EXPECT_EQ(p.settings->listen_host, "127.0.0.1");
  EXPECT_EQ(p.settings->listen_port, 8787);
  EXPECT_EQ(p.settings->allowed_origins, std::vector<std::string>{"tovara://localhost"});
  EXPECT_EQ(p.settings->lock_ttl_seconds, 60);
  EXPECT_FALSE(p.settings->r2.configured());
  EXPECT_TRUE(p.settings->google.token_url.empty());
}

TEST(Settings, BothFormsAndTheFileWithCommandLinePrecedence) {
  test::TempDir dir;
  auto file = dir.write_file("s.json", R"({"lock-ttl": 5, "r2-secret-access-key": "do-arquivo",
    "allow-origin": ["a://1", "a://2"], "threads": "3"})");
  auto p = parse({"--config", file.string(), "--data=/d", "--lock-ttl", "7", "--listen", "[::1]:0"});
  ASSERT_TRUE(p.settings) << p.message;
  EXPECT_EQ(p.settings->data_dir, "/d");
  EXPECT_EQ(p.settings->lock_ttl_seconds, 7);
  EXPECT_EQ(p.settings->threads, 3);
  EXPECT_EQ(p.settings->r2.secret_access_key, "do-arquivo");
  EXPECT_EQ(p.settings->allowed_origins, (std::vector<std::string>{"a://1", "a://2"}));
  EXPECT_EQ(p.settings->listen_host, "::1");
  EXPECT_EQ(p.settings->listen_port, 0);

  // A single --allow-origin on the command line replaces both of the file's origins instead of
  // being added to them.
  p = parse({"--config", file.string(), "--data", "/d", "--allow-origin", "b://1"});
  ASSERT_TRUE(p.settings) << p.message;
  EXPECT_EQ(p.settings->allowed_origins, std::vector<std::string>{"b://1"});
}

TEST(Settings, AProxyOnAnotherMachineOrOnTheUnixSocket) {
  // --trusted-proxy may repeat: each value is kept, in order, IPv4 and IPv6 alike.
  auto p = parse({"--data", "/d", "--trusted-proxy", "192.0.2.10", "--trusted-proxy", "2001:db8::7", "--listen-unix",
                  "/run/tovara-control/http.sock"});
  ASSERT_TRUE(p.settings) << p.message;
  EXPECT_EQ(p.settings->trusted_proxies, (std::vector<std::string>{"192.0.2.10", "2001:db8::7"}));
  EXPECT_EQ(p.settings->listen_unix, "/run/tovara-control/http.sock");
}

TEST(Settings, Refusals) {
  test::TempDir dir;
  auto unknown_key = dir.write_file("u.json", R"({"senha": "x"})");
  auto not_object = dir.write_file("n.json", R"([1])");
  // Every list here must be refused with exit code 2 and a non-empty message; the empty list shows
  // that a run with no options at all is refused too.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {},
           {"--data"},
           {"posicional", "--data", "/d"},
           {"--data", "/d", "--lock-ttl", "-1"},
           {"--data", "/d", "--lock-ttl", "10x"},
           {"--data", "/d", "--listen", "host-sem-porta"},
           {"--data", "/d", "--listen", "127.0.0.1:70000"},
           {"--data", "/d", "--pwhash-ops", "0"},
           {"--data", "/d", "--config", unknown_key.string()},
           {"--data", "/d", "--config", not_object.string()},
           // A proxy on this machine comes through the Unix socket: trusting a
           // loopback address would let every local process pick its address.
           {"--data", "/d", "--trusted-proxy", "127.0.0.1"},
           {"--data", "/d", "--trusted-proxy", "127.8.9.10"},
           {"--data", "/d", "--trusted-proxy", "::1"},
           {"--data", "/d", "--trusted-proxy", "::ffff:127.0.0.1"},
           {"--data", "/d", "--trusted-proxy", "proxy.exemplo"},
           {"--data", "/d", "--listen-unix", "relativo.sock"},
       }) {
    auto p = parse(args);
    EXPECT_FALSE(p.settings) << (args.empty() ? "(none)" : args.back());
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_FALSE(p.message.empty());
  }
  // --help is not an error: it gives no settings and exit code 0, and the help text must mention
  // --data.
  auto help = parse({"--help"});
  EXPECT_FALSE(help.settings);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.message.find("--data"), std::string::npos);
}

}  // namespace
}  // namespace tovara::service
