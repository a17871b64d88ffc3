#include "router.h"

#include <cstdio>
#include <ctime>

#include "log.h"

namespace tovara::service {

namespace {

constexpr const char* kAllowMethods = "GET, POST, OPTIONS";
constexpr const char* kAllowHeaders = "content-type";
constexpr const char* kPreflightMaxAge = "600";

const char* text_for_status(int status) {
  switch (status) {
    case 400: return "requisição inválida";
    case 401: return kErrUnauthorized;
    case 403: return "acesso negado";
    case 404: return "rota não encontrada";
    case 405: return "método não permitido";
    case 413: return "corpo da requisição grande demais";
    case 414: return "endereço grande demais";
    default: return status >= 500 ? kErrInternal : "requisição recusada";
  }
}

}  // namespace

std::string loggable_path(const std::string& path) {
  if (path.rfind(kInviteLinkPath, 0) == 0) return std::string(kInviteLinkPath) + "…";
  return path;
}

void write_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

Router::Router(httplib::Server& server, Context& ctx) : server_(server), ctx_(ctx) {
  server_.set_payload_max_length(ctx_.settings.max_body_bytes);

  // Preflight of the page's cross-origin POSTs (content-type JSON).
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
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
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        write_json(res, res.status, Json{{"ok", false}, {"error", text_for_status(res.status)}});
        return httplib::Server::HandlerResponse::Handled;
      }));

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

bool Router::origin_allowed(const std::string& origin) const {
  if (origin.empty()) return false;
  for (const auto& o : ctx_.settings.allowed_origins) {
    if (o == origin) return true;
  }
  return false;
}

void Router::respond(const Handler& h, const httplib::Request& req, httplib::Response& res) {
  try {
    Reply r = h(ctx_, req);
    write_json(res, r.status, r.body);
  } catch (const Refusal& f) {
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

void Router::get(const std::string& pattern, Handler h) {
  server_.Get(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    respond(h, req, res);
  });
}

void Router::post(const std::string& pattern, Handler h) {
  server_.Post(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    respond(h, req, res);
  });
}

}  // namespace tovara::service
