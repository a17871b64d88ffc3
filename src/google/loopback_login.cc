#include "google/loopback_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "common/url_encode.h"
#include "control/google_client.h"
#include "google/pkce.h"
#include "google/url_text.h"
#include "platform/atomic_file.h"
#include "platform/open_url.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

#ifndef TOVARA_GOOGLE_AUTH_ENDPOINT
#define TOVARA_GOOGLE_AUTH_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth"
#endif

namespace tovara {
namespace {

using Clock = std::chrono::steady_clock;

Error system_error(int errno_value) { return Error(os_error_text(errno_value)); }

// The listener on 127.0.0.1 with a port the system picks.
Result<UniqueFd> listen_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error(kLoopbackPrefix + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error(kLoopbackPrefix + os_error_text(errno));
  }
  return fd;
}

Result<int> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return system_error(errno);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool set_non_blocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// One read of at most kRedirectBuffer bytes; a failed or timed-out read is
// an empty request.
std::string read_request(int fd, std::chrono::milliseconds read_timeout) {
  // Both settings may fail; the read then simply blocks or fails.
  (void)set_non_blocking(fd, false);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string buf(kRedirectBuffer, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return utf8_lossy(buf);
}

}  // namespace

std::string google_client_id() { return build_google_client().id; }
std::string google_auth_endpoint() { return TOVARA_GOOGLE_AUTH_ENDPOINT; }

JsonValue google_login_reply_to_json(const GoogleLoginReply& reply) {
  return JsonValue::object(
      {{"code", reply.code}, {"code_verifier", reply.code_verifier}, {"redirect_uri", reply.redirect_uri}});
}

std::string authorization_url(const LoginSettings& settings, std::string_view redirect_uri, std::string_view verifier,
                              std::string_view state) {
  std::string url = settings.auth_endpoint;
  url += "?client_id=" + common::url_encode(settings.client_id);
  url += "&redirect_uri=" + common::url_encode(redirect_uri);
  url += "&response_type=code";
  url += "&scope=" + common::url_encode(kLoginScope);
  // The challenge, not the verifier: the URL ends up in the browser's
  // history and logs, and the verifier is what redeems the code.
  url += "&code_challenge=" + s256_challenge(verifier);
  url += std::string("&code_challenge_method=") + kChallengeMethod;
  url += "&state=" + std::string(state);
  // Google shows its account chooser every time.
  url += "&prompt=select_account";
  return url;
}

std::string status_page(std::string_view message) {
  std::string body =
      "<!doctype html><html><head><meta charset=utf-8><title>Tovara</title></head>"
      "<body style='font-family:system-ui,sans-serif;text-align:center;padding-top:60px;"
      "color:#222'><h2>Tovara</h2><p>";
  body += message;
  body += "</p></body></html>";
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

bool send_page(int connection, std::string_view message) {
  const std::string answer = status_page(message);
  size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL: a browser that has gone must not end the program.
    const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Result<GoogleLoginReply> loopback_login(const LoginSettings& settings) {
  // Without a client Google only shows its error page, and the wait would
  // run its whole five minutes for nothing.
  if (settings.client_id.empty()) return Error(std::string(kGoogleNotConfigured));
  UniqueFd listener = TRY(listen_on_loopback());
  const int port = TRY(local_port(listener.get()));
  const std::string redirect_uri = kRedirectUriPrefix + std::to_string(port);
  const std::string verifier = TRY(random_hex(kVerifierBytes));
  const std::string state = TRY(random_hex(kStateBytes));

  if (Status opened = open_url(authorization_url(settings, redirect_uri, verifier, state)); !opened.ok()) {
    return Error(kBrowserFailedPrefix + opened.error().text());
  }

  if (!set_non_blocking(listener.get(), true)) return system_error(errno);
  const Clock::time_point started = Clock::now();
  auto timed_out = [&] { return Clock::now() - started > settings.timeout; };

  while (true) {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (timed_out()) return Error(kTimedOutWaiting);
        std::this_thread::sleep_for(kAcceptPoll);
        continue;
      }
      // A signal, or a connection that went away before it was taken, says
      // nothing about the listener: try again.
      if (e == EINTR || e == ECONNABORTED) continue;
      return system_error(e);
    }

    const std::string query = request_query(read_request(conn.get(), settings.read_timeout));
    const std::optional<std::string> code = query_param(query, "code");
    const std::optional<std::string> error = query_param(query, "error");
    if (!code && !error) {
      // The favicon, a prefetch, an idle connection: not the redirect.
      (void)send_page(conn.get(), kPageWaiting);
      if (timed_out()) return Error(kTimedOut);
      continue;
    }

    (void)send_page(conn.get(), kPageDone);
    // The state first: only a redirect that carries this attempt's state
    // speaks for Google, so a stray page cannot end the sign-in with a
    // forged refusal either.
    if (query_param(query, "state").value_or("") != state) return Error(kStateMismatch);
    if (error) return Error(kGoogleRefusedPrefix + *error);
    return GoogleLoginReply{*code, verifier, redirect_uri};
  }
}

}  // namespace tovara
