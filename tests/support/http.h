// Small blocking HTTP helpers for tests (libcurl). Loopback only: they are
// meant for the local control service and the fakes that tests start.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovara::test {

struct HttpReply {
  long status = 0;                             // HTTP status; 0 when no reply arrived
  std::string body;                            // the reply body, or the transport error when status is 0
  std::map<std::string, std::string> headers;  // names in lower case; last one wins

  // Value of a reply header (name in any case), or "" when absent.
  std::string header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, OPTIONS, ...
  std::string url;
  std::string body;                                          // sent when not empty or when method is POST
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  long timeout_seconds = 30;
  // Connect to this Unix socket instead of the URL's host and port.
  std::string unix_socket;
};

// A loopback TCP port that was free a moment ago, for a server a test starts
// that cannot report the port it bound.
int free_loopback_port();

HttpReply http_request(const HttpRequest& request);

// GET url, with "Authorization: Bearer <bearer>" when bearer is not empty.
HttpReply http_get(const std::string& url, const std::string& bearer = "");

// POST url with a JSON body (content-type application/json), with the bearer
// header when bearer is not empty.
HttpReply http_post_json(const std::string& url, const std::string& json_body, const std::string& bearer = "");

// Tiny JSON readers for replies of the control service: the value of a
// top-level member of a JSON object. Empty when the body is no JSON object,
// the member is missing or has another type.
std::optional<std::string> json_string(const std::string& body, const std::string& key);
std::optional<bool> json_bool(const std::string& body, const std::string& key);
std::optional<long long> json_int(const std::string& body, const std::string& key);
// A top-level member holding an array of strings.
std::optional<std::vector<std::string>> json_string_list(const std::string& body, const std::string& key);
// Escapes a text as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace tovara::test
