/*
 * Wires the shared HTTP server's hooks so that every request passes the same gates and every reply
 * has the same JSON shape. Before routing, a Host that names nothing known gets 421, a POST under
 * /auth/ that is not JSON gets 415, and an OPTIONS preflight gets 204 or 403 depending on its
 * origin. After routing, an admitted origin is echoed back and caching is turned off. Handlers
 * registered through get() and post() run inside respond(), which turns a Reply or a thrown
 * Refusal into the reply; any other exception becomes a 500. The error and exception hooks write
 * {"ok":false,"error":...} where no body was written.
 */
#include "router.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "log.h"

namespace tovara::service {

namespace {

constexpr const char* kAllowMethods = "GET, POST, OPTIONS";
constexpr const char* kAllowHeaders = "content-type";
constexpr const char* kPreflightMaxAge = "600";

// Gives the message for an error body; an unlisted status falls back by its class, e.g. 429 gives
// "requisição recusada" and 502 gives kErrInternal.
const char* text_for_status(int status) {
  switch (status) {
    case 400:
      return "requisição inválida";
    case 401:
      return kErrUnauthorized;
    case 403:
      return "acesso negado";
    case 404:
      return "rota não encontrada";
    case 405:
      return "método não permitido";
    case 408:
      return "a requisição não chegou a tempo";
    case 413:
      return "corpo da requisição grande demais";
    case 414:
      return "endereço grande demais";
    case 415:
      return "o corpo precisa ser application/json";
    case 421:
      return "este serviço não atende por esse nome";
    case 431:
      return "cabeçalhos grandes demais";
    case 501:
      return "codificação de transferência não suportada";
    case 503:
      return "serviço ocupado; tente de novo em instantes";
    case 505:
      return "versão de HTTP não suportada";
    default:
      return status >= 500 ? kErrInternal : "requisição recusada";
  }
}

// Compares only the media type: "Application/JSON ; charset=utf-8" is cut at ';', loses its
// trailing blanks and case, and matches. A missing header reads as empty and never matches;
// leading blanks are kept, so they fail.
bool is_json(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // With no ';', find gives npos and substr(0, npos) keeps the whole value.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

}  // namespace

// rfind(prefix, 0) == 0 is a starts-with test; "/i/abc" is logged as "/i/…".
std::string loggable_path(const std::string& path) {
  if (path.rfind(kInviteLinkPath, 0) == 0) return std::string(kInviteLinkPath) + "…";
  return path;
}

// The replace handler turns invalid UTF-8 into U+FFFD instead of letting dump throw; request_test
// holds the hand-written JSON writer to this same call.
void write_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

Router::Router(HttpServer& server, Context& ctx) : server_(server), ctx_(ctx) {
  if (const std::string& url = ctx_.settings.public_url; !url.empty()) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // With no '/' after the authority, npos - start still reaches past the end, so substr keeps
    // the rest.
    std::string authority = url.substr(start, url.find('/', start) - start);
    // Without '@', find gives npos and npos + 1 wraps to 0, so the whole authority is kept.
    authority = authority.substr(authority.find('@') + 1);
    if (!authority.empty() && authority.front() == '[') {
      public_host_ = authority.substr(1, authority.find(']') - 1);
    } else {
      // Without a port, rfind gives npos and the whole name is kept.
      public_host_ = authority.substr(0, authority.rfind(':'));
    }
    for (char& c : public_host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The order matters: the Host check runs first, so a page of a foreign name gets no other
  // answer, then the content type, then the preflight; Unhandled lets the request go on to its
  // route.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req)) {
      write_json(res, 421, Json{{"ok", false}, {"error", text_for_status(421)}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // The account interface takes JSON only: a form or text POST (which a
    // page of any origin may send without asking) is refused before it
    // counts as an attempt.
    if (req.method == "POST" && req.path.rfind("/auth/", 0) == 0 && !is_json(req)) {
      write_json(res, 415, Json{{"ok", false}, {"error", text_for_status(415)}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Preflight of the page's cross-origin POSTs (content-type JSON).
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(origin)) {
      write_json(res, 403, Json{{"ok", false}, {"error", "origem não permitida"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", kAllowMethods);
    res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
    res.set_header("Access-Control-Max-Age", kPreflightMaxAge);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every reply: the allow-origin header for an admitted origin, no caching
  // (replies carry tokens and keys).
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (origin_allowed(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    // A route that sets its own Cache-Control keeps it.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Fills in only an empty body, so a refusal body already written by respond survives with its
    // error status.
    if (res.body.empty()) write_json(res, res.status, Json{{"ok", false}, {"error", text_for_status(res.status)}});
  });

  // The exception is rethrown only to read its message for the log; the client sees only
  // kErrInternal.
  server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log_error("falha em " + req.method + " " + req.path + ": " + e.what());
    } catch (...) {
      log_error("falha em " + req.method + " " + req.path);
    }
    write_json(res, 500, Json{{"ok", false}, {"error", kErrInternal}});
  });

  // One line per request: method, path without its query, status. Bodies,
  // headers and queries are never logged, nor the token of an invitation link.
  server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log_info(req.method + " " + loggable_path(req.path) + " " + std::to_string(res.status));
  });
}

bool Router::host_allowed(const httplib::Request& req) const {
  // Without a Host header, only an HTTP/1.0 request is admitted.
  if (!req.has_header("Host")) return req.version == "HTTP/1.0";
  std::string host = req.get_header_value("Host");
  // "[::1]:8080" gives "::1" and an unclosed bracket is refused; otherwise the last ':' starts the
  // port, so "example.com:80" gives "example.com".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "localhost." matches "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  unsigned char addr[16];
  // Any literal IPv4 or IPv6 address is admitted.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) return true;
  // host is not empty here, so an empty public_host_ never matches.
  if (host == "localhost" || host == public_host_) return true;
  for (const auto& h : ctx_.settings.allowed_hosts) {
    std::string lower = h;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == host) return true;
  }
  return false;
}

// An empty Origin never gets CORS headers; the match is exact and case-sensitive, so a trailing
// slash makes a different origin.
bool Router::origin_allowed(const std::string& origin) const {
  if (origin.empty()) return false;
  for (const auto& o : ctx_.settings.allowed_origins) {
    if (o == origin) return true;
  }
  return false;
}

// A non-empty raw is sent as ready JSON text; otherwise body is serialized. DbError is caught
// before std::exception so that its log line names the database; anything not derived from
// std::exception reaches the server's exception handler.
void Router::respond(const Handler& h, const httplib::Request& req, httplib::Response& res) {
  try {
    Reply r = h(ctx_, req);
    if (!r.raw.empty()) {
      res.status = r.status;
      res.set_content(std::move(r.raw), "application/json");
    } else {
      write_json(res, r.status, r.body);
    }
  } catch (const Refusal& f) {
    // The extra fields are copied first, so "ok" and "error" overwrite any keys of the same name.
    Json body = f.extra;
    body["ok"] = false;
    body["error"] = f.error;
    write_json(res, f.status, body);
  } catch (const DbError& e) {
    log_error("banco de dados em " + req.path + ": " + e.what());
    write_json(res, 500, Json{{"ok", false}, {"error", kErrInternal}});
  } catch (const std::exception& e) {
    log_error("falha em " + req.path + ": " + e.what());
    write_json(res, 500, Json{{"ok", false}, {"error", kErrInternal}});
  }
}

// The route lambda captures this, so the Router must live as long as the server serves.
void Router::get(const std::string& pattern, Handler h) {
  server_.Get(pattern,
              [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) { respond(h, req, res); });
}

void Router::post(const std::string& pattern, Handler h) {
  server_.Post(pattern,
               [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) { respond(h, req, res); });
}

}  // namespace tovara::service
