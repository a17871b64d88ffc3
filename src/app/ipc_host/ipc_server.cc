/*
 * Serves a Dispatcher's commands over loopback HTTP. Each request first meets a pre-routing check:
 * a loopback Origin if one is sent, then the bearer token. POST /invoke is then decoded into a
 * command name and JSON arguments, and Impl::call blocks a pool thread until the dispatcher's
 * reply callback fires. bind must come before serve, which records the dispatcher and listens
 * until stop.
 */
#include "app/ipc_host/ipc_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <future>
#include <optional>

#include "platform/json_reader.h"

namespace tovara {
namespace {

constexpr const char* kInvokePath = "/invoke";
constexpr const char* kJsonType = "application/json";
constexpr const char* kBytesType = "application/octet-stream";
// Calls wait for their answer on the server's own threads: enough for
// long calls (a picker, a dry run, a Google sign-in) side by side.
constexpr std::size_t kServerThreads = 32;
// A call's arguments are small; a larger body is refused unread.
constexpr std::size_t kMaxBody = 8u << 20;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ipv4_loopback(std::string_view host) {
  // 127.a.b.c with each part 0..255.
  int parts = 0;
  size_t pos = 0;
  // The <= lets a trailing dot produce one last empty part, which all_digits rejects, so
  // "127.0.0.1." is refused.
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    std::string_view part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The length test runs before stoi, so stoi only ever sees one to three digits; "0255" and
    // "1234" fail on length.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

std::string error_body(std::string_view text) { return to_json(JsonValue::object({{"ok", false}, {"error", text}})); }

bool token_matches(std::string_view header, const std::string& token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (header.substr(0, kBearer.size()) != kBearer) return false;
  std::string_view given = header.substr(kBearer.size());
  // Tokens of different lengths end here; CRYPTO_memcmp then compares in time that does not depend
  // on where the bytes differ.
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || is_ipv4_loopback(host);
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  std::string_view host = rest;
  // A bracketed IPv6 host keeps its brackets, so "[::1]" is what is_loopback_host sees; without a
  // closing bracket the origin is refused.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
  return is_loopback_host(host);
}

struct IpcServer::Impl {
  Dispatcher* dispatcher = nullptr;  // set by serve()
  std::string token;
  httplib::Server server;

  explicit Impl(std::string t) : token(std::move(t)) {}

  // The answer of one call, waited for here.
  CommandReply call(const std::string& name, std::optional<std::string> args) {
    // The promise sits in a shared_ptr because std::function needs a copyable callable and
    // std::promise can only be moved; answer.get() then holds this pool thread until the callback
    // sets the value.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    dispatcher->dispatch_command(name, args ? std::optional<std::string_view>(*args) : std::nullopt,
                                 [promise](CommandReply r) { promise->set_value(std::move(r)); });
    return answer.get();
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    std::string name;
    std::optional<std::string> args;
    // A raw-bytes call takes its command from ?cmd= and leaves args empty, so the dispatcher gets
    // no argument object.
    if (req.get_header_value("Content-Type").starts_with(kBytesType)) {
      name = req.get_param_value("cmd");
    } else {
      auto body = parse_json(req.body);
      const JsonValue* cmd = body.ok() ? body->find("cmd") : nullptr;
      if (!cmd || !cmd->is_string()) {
        res.status = 400;
        res.set_content(error_body("corpo inválido: esperado {\"cmd\": nome, \"args\": {...}}"), kJsonType);
        return;
      }
      name = cmd->as_string();
      const JsonValue* a = body->find("args");
      args = a ? to_json(*a) : std::string("{}");
    }
    CommandReply reply = call(name, std::move(args));
    // The reply is already JSON text and is spliced in unparsed: a reply of false gives
    // {"ok":true,"value":false}.
    if (reply.ok()) res.set_content("{\"ok\":true,\"value\":" + *reply + "}", kJsonType);
    else res.set_content(error_body(reply.error().text()), kJsonType);
  }
};

IpcServer::IpcServer(std::string token) : impl_(std::make_unique<Impl>(std::move(token))) {
  auto& svr = impl_->server;
  // Each request runs on one of these threads and blocks it for the whole call.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // httplib answers a body above 8 MiB (8388608 bytes) with 413 before any handler runs; a 9 MiB
  // body gets 413 and serving continues.
  svr.set_payload_max_length(kMaxBody);
  // A reply goes out as headers and body in separate writes: with Nagle's
  // algorithm the body waits for the client's delayed acknowledgement, some
  // 40 ms on every call after the first of a kept-alive connection. The
  // accepted connections take this from the listening socket.
  svr.set_tcp_nodelay(true);
  Impl* impl = impl_.get();

  // Origin first (a page elsewhere gets nothing, not even a preflight),
  // then the bearer token for everything but the preflight.
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty()) {
      if (!is_loopback_origin(origin)) {
        res.status = 403;
        res.set_content(error_body("origem recusada"), kJsonType);
        return httplib::Server::HandlerResponse::Handled;
      }
      // The allowed origin echoes the request's own, so Vary: Origin keeps caches from reusing
      // this answer for another origin.
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    // A browser sends the preflight without the Authorization header, so OPTIONS passes to its
    // route without the token check.
    if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    if (!token_matches(req.get_header_value("Authorization"), impl->token)) {
      res.status = 401;
      res.set_content(error_body("não autorizado"), kJsonType);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Options(kInvokePath, [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
    // Grants Private Network Access only when the preflight asks for it.
    if (req.has_header("Access-Control-Request-Private-Network"))
      res.set_header("Access-Control-Allow-Private-Network", "true");
  });
  svr.Post(kInvokePath, [impl](const httplib::Request& req, httplib::Response& res) { impl->invoke(req, res); });
}

IpcServer::~IpcServer() { stop(); }

Result<int> IpcServer::bind(std::string_view host, int port) {
  if (!is_loopback_host(host)) return Error("endereço não local: " + std::string(host));
  std::string h(host);
  if (h == "[::1]") h = "::1";
  if (port == 0) {
    int bound = impl_->server.bind_to_any_port(h);
    if (bound <= 0) return Error("não foi possível abrir " + h);
    return bound;
  }
  if (!impl_->server.bind_to_port(h, port)) return Error("não foi possível abrir " + h + ":" + std::to_string(port));
  return port;
}

void IpcServer::serve(Dispatcher& dispatcher) {
  // Set before listening, since invoke reads it on every call; listen_after_bind blocks until
  // stop.
  impl_->dispatcher = &dispatcher;
  impl_->server.listen_after_bind();
}

void IpcServer::stop() { impl_->server.stop(); }

}  // namespace tovara
