/*
 * Fakes the browser and Google's OAuth servers for sign-in tests. StandInBrowser writes a shell
 * xdg-open that records each URL it gets as a file, and next_url polls for those files.
 * StandInGoogle runs an httplib server on a background thread; its /token endpoint redeems codes
 * registered with accept_code, under one mutex shared with its counters. The free helpers speak
 * raw HTTP to a loopback port, pick apart URLs and answers, and build PKCE challenges and ID
 * tokens.
 */
#include "support/google_stand_ins.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/base64url.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {

namespace fs = std::filesystem;

namespace {

constexpr auto kWait = std::chrono::seconds(15);

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

StandInBrowser::StandInBrowser() : dir_("tovara-browser-") {
  bin_ = dir_.make_dir("bin");
  drop_ = dir_.make_dir("opened");
  const fs::path script = bin_ / "xdg-open";
  {
    std::ofstream s(script);
    // One file per opening, written whole before it is renamed into place:
    // the argument count on the first line, then the first argument.
    s << "#!/bin/sh\n"
         "f='"
      << drop_.string()
      << "/'$$\n"
         "printf '%s\\n%s' \"$#\" \"$1\" > \"$f.tmp\" && mv \"$f.tmp\" \"$f.url\"\n";
  }
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::string StandInBrowser::next_url() {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only finished .url files are taken, never the .tmp ones still being written. Each is removed
    // once read, so it is returned once; when several are waiting, the directory listing decides
    // which comes first.
    for (const auto& e : fs::directory_iterator(drop_)) {
      if (e.path().extension() != ".url") continue;
      std::string text = read_all(e.path());
      fs::remove(e.path());
      const size_t nl = text.find('\n');
      // A file holding "1", a newline and a URL yields the URL. A count line other than "1" means
      // xdg-open got no argument or several.
      if (nl == std::string::npos || text.substr(0, nl) != "1") {
        throw std::runtime_error("xdg-open did not get exactly one argument: " + text);
      }
      return text.substr(nl + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("xdg-open was not started");
}

std::string browser_exchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port));
  }
  // The receive time-out bounds each recv, so a peer that neither answers nor closes ends the read
  // after about 15 s instead of hanging.
  timeval tv{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  while (true) {
    // With a receive time-out set, a signal ends the wait even where its
    // handler asks for restarts.
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // The answer ends at the peer's close (0), at an error or at the time-out, and what arrived so
    // far is returned in every case. A failed send likewise only stops sending.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string answer_body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  // Skips the four bytes of the blank line. An answer without a blank line has no body and gives
  // "".
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return pairs;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // A pair without '=' keeps its whole text as the name, with an empty value: "?a=1&b" gives
    // (a,1) and (b,""). An empty query after '?' gives one pair with an empty name and value.
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) return pairs;
    rest.remove_prefix(amp + 1);
  }
}

std::string url_query_value(std::string_view url, std::string_view name) {
  for (auto& [n, v] : url_query_pairs(url)) {
    if (n == name) return v;
  }
  return "";
}

std::string form_decoded(std::string_view value) {
  std::string out;
  // Each "%XX" is read as two hex digits, so "a%20b+c" becomes "a b c".
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

int url_port(std::string_view url) {
  const size_t host = url.find("127.0.0.1:");
  if (host == std::string_view::npos) throw std::runtime_error("not a loopback URL");
  return std::atoi(std::string(url.substr(host + 10)).c_str());
}

std::string pkce_s256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // The raw 32-byte digest, not its hex form, is what gets encoded.
  return common::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(d), sizeof(d)));
}

std::string unsigned_id_token(const std::string& claims_json) {
  // The header and the claims are each base64url-encoded and joined with dots in the three-part
  // JWT shape. The third part is fixed text, not a signature over the first two.
  return common::base64url_unpadded(R"({"alg":"RS256","typ":"JWT"})") + "." + common::base64url_unpadded(claims_json) +
         ".assinatura";
}

StandInGoogle::StandInGoogle(std::string client_id, std::string email)
    : client_id_(std::move(client_id)), email_(std::move(email)) {
  server_.Get("/auth", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("conta escolhida", "text/plain");
  });
  server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    // Handlers may run on httplib's worker threads, so grants and counters are only touched under
    // mu_.
    std::lock_guard lock(mu_);
    auto refuse = [&](const std::string& why) {
      refusals_.push_back(why);
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
    };
    const std::string code = req.get_param_value("code");
    auto grant = grants_.find(code);
    // The checks run in order. The first one that fails is recorded in refusals_ and answered with
    // 400 invalid_grant. A refused code stays registered and can still be redeemed later.
    if (req.get_param_value("grant_type") != "authorization_code") return refuse("grant_type");
    if (grant == grants_.end()) return refuse("unknown code " + code);
    if (req.get_param_value("redirect_uri") != grant->second.redirect_uri) {
      return refuse("redirect_uri " + req.get_param_value("redirect_uri"));
    }
    // With no challenge recorded, neither client_id nor code_verifier is checked; this is how
    // link_google_sign_in redeems a code with any verifier.
    if (!grant->second.challenge.empty()) {
      if (req.get_param_value("client_id") != client_id_) return refuse("client_id");
      if (pkce_s256(req.get_param_value("code_verifier")) != grant->second.challenge) {
        return refuse("code_verifier does not match the challenge");
      }
    }
    // Erasing the grant makes each code good for one redemption. A second attempt gets the refusal
    // for an unknown code.
    grants_.erase(grant);
    ++redeemed_;
    const nlohmann::json claims = {{"iss", "https://accounts.google.com"},
                                   {"aud", client_id_},
                                   {"exp", std::time(nullptr) + 3600},
                                   {"email", email_},
                                   {"email_verified", true}};
    const std::string id_token = unsigned_id_token(claims.dump());
    const nlohmann::json reply = {{"access_token", kAccessToken},
                                  {"token_type", "Bearer"},
                                  {"refresh_token", "1//refresh-de-teste"},
                                  {"expires_in", 3599},
                                  {"id_token", id_token}};
    res.set_content(reply.dump(), "application/json");
  });
  // Binding before the thread starts means port_ is known when the constructor returns, so the
  // URLs are ready at once. The listening loop then runs on thread_ until the destructor calls
  // stop.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in Google: bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

StandInGoogle::~StandInGoogle() {
  server_.stop();
  thread_.join();
}

void StandInGoogle::accept_code(const std::string& code, const std::string& redirect_uri,
                                const std::string& challenge) {
  std::lock_guard lock(mu_);
  // Registering a code again replaces its earlier redirect URI and challenge.
  grants_[code] = Grant{redirect_uri, challenge};
}

std::string StandInGoogle::auth_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/auth"; }
std::string StandInGoogle::token_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

int StandInGoogle::redeemed() const {
  std::lock_guard lock(mu_);
  return redeemed_;
}

std::vector<std::string> StandInGoogle::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void link_google_sign_in(const ControlService& svc, StandInGoogle& google, const std::string& device_token) {
  const std::string redirect = "http://127.0.0.1:9/";
  google.accept_code("vinculo-de-teste", redirect, "");
  const nlohmann::json body = {{"code", "vinculo-de-teste"}, {"code_verifier", "v"}, {"redirect_uri", redirect}};
  HttpReply r = http_post_json(svc.url("/auth/google"), body.dump(), device_token);
  if (r.status != 200) throw std::runtime_error("link_google_sign_in: " + std::to_string(r.status) + " " + r.body);
}

}  // namespace tovara::test
