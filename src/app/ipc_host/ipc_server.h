// The page's commands over loopback HTTP, for tests: the page in a browser
// (or any black-box test) calls the real dispatcher through
//
//   POST /invoke  {"cmd": NAME, "args": {...}}
//     -> {"ok": true, "value": REPLY}  or  {"ok": false, "error": TEXT}
//
// Every request carries "Authorization: Bearer <token>"; a request from a
// browser page is admitted only from a loopback origin (the page's own test
// server), which the CORS preflight answers for. A body of type
// application/octet-stream with ?cmd=NAME is a call that carried raw bytes
// instead of an argument object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kIpcTokenEnv = "TOVARA_IPC_TOKEN";

// http or https, host 127.0.0.1 (any 127.x.y.z), localhost or [::1], with
// or without a port, nothing after it.
bool is_loopback_origin(std::string_view origin);
// 127.x.y.z, ::1 or localhost: the only addresses the host listens on.
bool is_loopback_host(std::string_view host);

class IpcServer {
 public:
  explicit IpcServer(std::string token);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Binds to a loopback address; port 0 lets the system choose. Gives the
  // port bound.
  Result<int> bind(std::string_view host, int port);
  // Serves the dispatcher's commands until stop(); call after bind.
  void serve(Dispatcher& dispatcher);
  // Ends serve(); may be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovara
