// A tiny loopback HTTP server for tests, answering every request with one
// scripted reply. It stands in for the control service only where a sound
// service never answers that way: an HTML page, an empty or truncated body, a
// byte-order mark, a reply that never comes. Everything else is tested
// against the real tovara-control.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tovara::test {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string head;    // the request line and headers, raw
  std::string body;
};

class ScriptedResponder {
 public:
  // `reply` is written verbatim (status line, headers, body). With `hang`
  // the server reads the request and then sends nothing until it stops.
  explicit ScriptedResponder(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }

  // An HTTP/1.1 reply with the given status and body and a correct length.
  static std::string reply(int status, std::string_view content_type, std::string_view body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    r += "Content-Type: " + std::string(content_type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Connection: close\r\n\r\n";
    r += body;
    return r;
  }

  ~ScriptedResponder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ScriptedRequest> requests() const {
    MutexLock g(mu_);
    return requests_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c, st);
      ::close(c);
    }
  }

  void handle(int c, std::stop_token& st) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !st.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          want = head_end + 4 + content_length(in.substr(0, head_end));
        }
      }
      if (head_end != std::string::npos && in.size() >= want) break;
    }
    ScriptedRequest r;
    if (head_end != std::string::npos) {
      r.head = in.substr(0, head_end);
      r.body = in.substr(head_end + 4);
      size_t sp1 = r.head.find(' ');
      size_t sp2 = r.head.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        r.method = r.head.substr(0, sp1);
        r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      }
    }
    {
      MutexLock g(mu_);
      requests_.push_back(std::move(r));
    }
    if (hang_) {
      while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  static size_t content_length(const std::string& head) {
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return 0;
    return std::strtoul(head.c_str() + p + 17, nullptr, 10);
  }

  std::string reply_;
  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  mutable Mutex mu_;
  std::vector<ScriptedRequest> requests_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace tovara::test
