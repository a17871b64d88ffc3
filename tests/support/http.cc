/*
 * Sends test HTTP requests through libcurl's easy interface and reads JSON replies. http_request
 * builds one handle per call and collects the body with on_body and the headers with on_header
 * into an HttpReply; http_get and http_post_json only fill an HttpRequest for it. The json_
 * helpers parse the body on each call through member and give nullopt unless it is an object
 * holding the key with the expected type.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tovara::test {

namespace {

void curl_global_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it exactly once, however many threads
  // send requests first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning the full byte count tells libcurl that everything was taken; a smaller number would
  // abort the transfer.
  return size * n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    // Values are trimmed on both sides, so "Content-Type:  text/plain" with its CRLF stores
    // "text/plain" under "content-type". A repeated header keeps only its last value.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    (*headers)[name] = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply (after 100 Continue or a redirect)
  }
  return size * n;
}

std::optional<nlohmann::json> member(const std::string& body, const std::string& key) {
  // Parsing with exceptions off turns malformed JSON into a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  return *it;
}

}  // namespace

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // Binding to port 0 makes the system pick a free loopback port, which getsockname reads back.
  // The socket is then closed, so the port is only known to have been free at that moment.
  return ntohs(a.sin_port);
}

std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

HttpReply http_request(const HttpRequest& request) {
  curl_global_once();
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.body = "curl_easy_init failed";
    return reply;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Without this, proxy settings from the environment could route loopback requests through a
  // proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when several test
  // threads send at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A body is attached to every POST, even an empty one, and to any other method that has one,
  // such as a PUT with JSON. libcurl reads request.body in place during curl_easy_perform.
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // A transport failure, such as a refused connection or a time-out, is reported as status 0
    // with curl's error text as the body, so callers can tell it from an HTTP error by the status
    // alone.
    reply.status = 0;
    reply.body = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply http_get(const std::string& url, const std::string& bearer) {
  HttpRequest r;
  r.url = url;
  if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
  return http_request(r);
}

HttpReply http_post_json(const std::string& url, const std::string& json_body, const std::string& bearer) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = json_body;
  r.headers.push_back({"Content-Type", "application/json"});
  if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
  return http_request(r);
}

std::optional<std::string> json_string(const std::string& body, const std::string& key) {
  auto v = member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool(const std::string& body, const std::string& key) {
  auto v = member(body, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<long long> json_int(const std::string& body, const std::string& key) {
  auto v = member(body, key);
  // is_number_integer accepts signed and unsigned JSON integers but not a number written as 3.0.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<std::vector<std::string>> json_string_list(const std::string& body, const std::string& key) {
  auto v = member(body, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string json_quote(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovara::test
