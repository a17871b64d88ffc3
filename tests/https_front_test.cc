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

// nginx in the foreground as a child of the test, on a free loopback port,
// proxying to the service's Unix socket; stopped when the object goes.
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
                         (dir / "tmp/scgi").string() +
                         ";\n"
                         "  server {\n"
                         "    listen 127.0.0.1:" +
                         std::to_string(port_) +
                         " ssl;\n"
                         "    ssl_certificate " +
                         cert.server_cert.string() +
                         ";\n"
                         "    ssl_certificate_key " +
                         cert.server_key.string() +
                         ";\n"
                         "    location / {\n"
                         "      proxy_pass http://unix:" +
                         upstream_socket +
                         ":;\n"
                         "      proxy_http_version 1.1;\n"
                         "      proxy_set_header Connection \"\";\n"
                         "      proxy_set_header Host $host;\n"
                         "      proxy_set_header X-Forwarded-For $remote_addr;\n"
                         "    }\n  }\n}\n");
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

}  // namespace
}  // namespace tovara::e2e
