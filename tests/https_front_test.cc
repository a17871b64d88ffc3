// tovara-control behind a TLS reverse proxy, as a real deployment runs it:
// Debian's nginx in front of the service with a certificate from a test
// authority made here, and the real `tovara --sync-once` reaching the
// service through it, trusting that authority through the system's trust
// settings (CURL_CA_BUNDLE and SSL_CERT_FILE), and refusing a certificate it does not trust.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http.h"
#include "sync_devices.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNginx = "/usr/sbin/nginx";

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec cmd;
  cmd.program = program;
  cmd.args = args;
  auto out = run_process(cmd);
  ASSERT_TRUE(out.ok()) << program << ": " << out.error().text();
  ASSERT_TRUE(out->status.success()) << program << " " << args.front() << ": " << out->err;
}

// A certificate authority of its own and a certificate for localhost that
// it signed, as PEM files in `dir`.
struct TestAuthority {
  fs::path ca_cert, server_cert, server_key;
};

TestAuthority make_authority(const fs::path& dir, const std::string& name) {
  TestAuthority a{dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server.key")};
  fs::path ca_key = dir / (name + "-ca.key"), csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  write_text(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", ca_key.string(), "-out", a.ca_cert.string(), "-days", "2", "-subj",
                       "/CN=Tovara test authority " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run_ok("openssl", ca);
  std::vector<std::string> req = {"req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", a.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  run_ok("openssl", req);
  run_ok("openssl", {"x509", "-req", "-in", csr.string(), "-CA", a.ca_cert.string(), "-CAkey", ca_key.string(),
                     "-CAcreateserial", "-out", a.server_cert.string(), "-days", "2", "-extfile", ext.string()});
  return a;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the README's server block has no " + from);
  return text.replace(at, from.size(), to);
}

// The server block of service/README.md, as a deployment copies it, on a
// loopback port with the test's certificate and the service's socket.
std::string server_block_of_readme(int port, const TestAuthority& cert, const std::string& upstream_socket) {
  std::string readme = read_text(fs::path(TOVARA_SOURCE_DIR) / "service" / "README.md");
  auto begin = readme.find("\n    server {\n");
  auto end = begin == std::string::npos ? begin : readme.find("\n    }\n", begin);
  if (end == std::string::npos) throw std::runtime_error("service/README.md has no nginx server block");
  std::string block = readme.substr(begin + 1, end + 7 - begin - 1);
  block = replaced(block, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  block = replaced(block, "server_name tovara.example.com;", "server_name localhost;");
  block = replaced(block, "/etc/ssl/tovara/fullchain.pem", cert.server_cert.string());
  block = replaced(block, "/etc/ssl/tovara/privkey.pem", cert.server_key.string());
  return replaced(block, "/run/tovara-control/http.sock", upstream_socket);
}

// nginx in the foreground as a child of the test, on a free loopback port,
// proxying to the service's Unix socket with the README's server block;
// stopped when the object goes.
class TlsProxy {
 public:
  TlsProxy(const fs::path& dir, const TestAuthority& cert, const std::string& upstream_socket)
      : port_(test::free_loopback_port()) {
    fs::create_directories(dir / "tmp");
    fs::path conf = dir / "nginx.conf";
    write_text(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (dir / "nginx.pid").string() +
                         ";\nerror_log " + (dir / "error.log").string() +
                         " warn;\nevents { worker_connections 256; }\n"
                         "http {\n  access_log off;\n"
                         "  client_body_temp_path " +
                         (dir / "tmp/body").string() +
                         ";\n"
                         "  proxy_temp_path " +
                         (dir / "tmp/proxy").string() +
                         ";\n"
                         "  fastcgi_temp_path " +
                         (dir / "tmp/fastcgi").string() +
                         ";\n"
                         "  uwsgi_temp_path " +
                         (dir / "tmp/uwsgi").string() +
                         ";\n"
                         "  scgi_temp_path " +
                         (dir / "tmp/scgi").string() + ";\n" + server_block_of_readme(port_, cert, upstream_socket) +
                         "}\n");
    ProcessSpec cmd;
    cmd.program = kNginx;
    cmd.args = {"-e", (dir / "error.log").string(), "-p", dir.string(), "-c", conf.string()};
    auto child = spawn_process(cmd);
    if (!child.ok()) throw std::runtime_error("nginx: " + child.error().text());
    child_ = std::move(*child);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !accepts(port_) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!accepts(port_)) throw std::runtime_error("nginx did not start: " + read_text(dir / "error.log"));
  }
  ~TlsProxy() {
    if (child_.running()) {
      ::kill(child_.pid(), SIGQUIT);
      (void)child_.wait();
    }
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  Child child_;
};

TEST(HttpsFront, TheProgramSyncsThroughNginxTrustingOnlyTheConfiguredAuthority) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: run scripts/install-deps";
  // The service as its README sets it up: nginx reaches it on a Unix socket.
  test::TempDir sockets("tovara-sock-");
  const std::string socket = (sockets / "http.sock").string();
  MainRoad road(false, 1, {"--listen-unix", socket});
  fs::path dir = road.tmp().make_dir("tls");
  TestAuthority trusted = make_authority(dir, "confiavel");
  TestAuthority stranger = make_authority(dir, "estranha");
  TlsProxy proxy(dir / "nginx", trusted, socket);

  const Device& a = road.device(0);
  write_text(a.local / "relatorio.txt", "pelo https\n");
  // One round of the program at `worker`, trusting the authority `ca`.
  auto run_with = [&](const std::string& worker, const fs::path& ca) {
    ProcessSpec cmd = road.program_of(a, {"--sync-once"});
    for (auto& e : cmd.env) {
      if (e.name == "TOVARA_WORKER") e.value = worker;
    }
    // Both names, as curl reads them: the machine may set CURL_CA_BUNDLE.
    cmd.env.push_back({"CURL_CA_BUNDLE", ca.string()});
    cmd.env.push_back({"SSL_CERT_FILE", ca.string()});
    auto out = run_process(cmd);
    if (!out.ok()) throw std::runtime_error(out.error().text());
    return *out;
  };

  // Trusted: the round reaches the service through the proxy and syncs.
  ProcessOutput ok = run_with(proxy.url(), trusted.ca_cert);
  EXPECT_TRUE(ok.status.success()) << ok.out << ok.err;
  EXPECT_THAT(ok.err + ok.out, Not(HasSubstr("certificado")));
  EXPECT_EQ(read_text(road.nas_folder() / "relatorio.txt"), "pelo https\n") << ok.out << ok.err;

  // Another authority's certificate is refused before anything is sent.
  TlsProxy impostor(dir / "nginx-impostor", stranger, socket);
  ProcessOutput refused = run_with(impostor.url(), trusted.ca_cert);
  EXPECT_THAT(refused.err + refused.out, HasSubstr("certificado inválido do serviço em " + impostor.url()))
      << refused.out << refused.err;
}

// What `openssl s_client` makes of a handshake (and of one request, when
// given) with the proxy: its output, and whether the handshake succeeded.
struct Handshake {
  bool ok;
  std::string text;
};

Handshake handshake(const TlsProxy& proxy, const TestAuthority& ca, std::vector<std::string> options,
                    const std::string& request = "") {
  ProcessSpec cmd;
  cmd.program = "openssl";
  cmd.args = {"s_client",
              "-connect",
              "127.0.0.1:" + std::to_string(proxy.port()),
              "-servername",
              "localhost",
              "-CAfile",
              ca.ca_cert.string(),
              "-verify_return_error"};
  // With a request, the reply is read to its end (the request asks nginx
  // to close); without, the client leaves after the handshake.
  if (!request.empty()) cmd.args.push_back("-ign_eof");
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.stdin_mode = StdinMode::kBytes;
  cmd.stdin_bytes = request;
  auto out = run_process(cmd);
  if (!out.ok()) throw std::runtime_error(out.error().text());
  return {out->status.success() && out->out.find("Cipher is (NONE)") == std::string::npos, out->out + out->err};
}

// The README's TLS set-up, as a scanner would look at it: TLS 1.2 and 1.3
// only, AEAD suites only and in the server's order, HSTS on every reply,
// no nginx version shown.
TEST(HttpsFront, TheReadmesTlsSetUpOffersOnlyCurrentProtocolsAndSuites) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: run scripts/install-deps";
  test::TempDir dir("tovara-tls-");
  test::TempDir sockets("tovara-sock-");
  const std::string socket = (sockets / "http.sock").string();
  test::ControlService svc({"--listen-unix", socket, "--threads", "4"});
  TestAuthority ca = make_authority(dir.path(), "confiavel");
  TlsProxy proxy(dir / "nginx", ca, socket);

  Handshake tls13 = handshake(proxy, ca, {"-tls1_3"});
  EXPECT_TRUE(tls13.ok) << tls13.text;
  EXPECT_THAT(tls13.text, HasSubstr("TLSv1.3"));
  Handshake tls12 = handshake(proxy, ca, {"-tls1_2"});
  EXPECT_TRUE(tls12.ok) << tls12.text;
  // Older protocols and CBC suites are refused (the client is allowed them).
  for (const std::vector<std::string>& old : std::vector<std::vector<std::string>>{
           {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
           {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
           {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"},
           {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384"},
       }) {
    Handshake h = handshake(proxy, ca, old);
    EXPECT_FALSE(h.ok) << old[0] << " " << old.back() << ": " << h.text;
  }
  // The server's order, not the client's.
  Handshake ordered =
      handshake(proxy, ca, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"});
  EXPECT_THAT(ordered.text, HasSubstr("ECDHE-ECDSA-AES128-GCM-SHA256")) << ordered.text;

  // A reply of the service and one of nginx itself (a body too large).
  Handshake reply =
      handshake(proxy, ca, {"-quiet"}, "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply.text, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(reply.text, HasSubstr("Strict-Transport-Security: max-age=63072000"));
  EXPECT_THAT(reply.text, HasSubstr("Server: nginx\r\n"));
  Handshake too_big = handshake(proxy, ca, {"-quiet"},
                                "POST /auth/status HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: 100000\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(too_big.text, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(too_big.text, HasSubstr("Strict-Transport-Security"));
  EXPECT_THAT(too_big.text + reply.text, Not(HasSubstr("nginx/")));
}

}  // namespace
}  // namespace tovara::e2e
