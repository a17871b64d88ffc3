// Routes of the control service on top of cpp-httplib: JSON replies,
// refusals, cross-origin rules for the page, the Host and content-type
// checks, request log.
#pragma once

#include <httplib.h>

#include "http_server.h"

#include <functional>
#include <string>

#include "request.h"

namespace tovara::service {

class Router {
 public:
  using Handler = std::function<Reply(Context&, const httplib::Request&)>;

  Router(HttpServer& server, Context& ctx);

  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  // For the few routes that answer something other than JSON.
  HttpServer& server() { return server_; }
  Context& context() { return ctx_; }

  // Runs a handler and writes its reply (or refusal) into res.
  void respond(const Handler& h, const httplib::Request& req, httplib::Response& res);

 private:
  bool origin_allowed(const std::string& origin) const;
  // Whether the Host of a request names this service: an address, localhost,
  // the host of the public URL or a configured name. A page of another name
  // that resolves to this machine (DNS rebinding) names its own.
  bool host_allowed(const httplib::Request& req) const;

  HttpServer& server_;
  Context& ctx_;
  std::string public_host_;  // of --public-url, lower case
};

// Invitation links are this path followed by the link's token.
inline constexpr std::string_view kInviteLinkPath = "/i/";

// The request path as the log shows it: an invitation link's token is left out.
std::string loggable_path(const std::string& path);

// Writes a JSON value as the reply body.
void write_json(httplib::Response& res, int status, const Json& body);

// Each concept registers its own routes.
void add_auth_routes(Router& r);
void add_device_routes(Router& r);
void add_space_routes(Router& r);
void add_lock_routes(Router& r);
void add_invite_link_routes(Router& r);

}  // namespace tovara::service
