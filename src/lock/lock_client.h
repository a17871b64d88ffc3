// The client of the control service's edit-lock interface: claim, release
// and list the locks named by edit-lock keys ("<space id>::<top-level
// entry>", sent as `product`). Built once, with the engine, and only when a
// device token exists; it keeps the token it read then.
//
// Requests: POST /claim and POST /release with {"product": key}, GET
// /status, each with "Authorization: Bearer <token>" and a 15 s total
// time-out. Replies are judged by their body alone. Errors: "falha de rede
// ao backend de lock" (not sent, no reply), "resposta invalida do backend de
// lock" (claim, release), "status invalido do backend de lock" (status).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/local_store.h"
#include "lock/lock_records.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kNoDeviceTokenForLocks = "sem device token — pareie o dispositivo";
inline constexpr std::string_view kLockNetworkError = "falha de rede ao backend de lock";
inline constexpr std::string_view kLockReplyError = "resposta invalida do backend de lock";
inline constexpr std::string_view kLockStatusError = "status invalido do backend de lock";
inline constexpr std::string_view kUnknownHolder = "?";

class LockClient {
 public:
  // control_base_url(), the store's device token of now, 15 s. Fails with
  // "sem device token — pareie o dispositivo" when there is no token, or
  // with the HTTP client's error.
  static Result<LockClient> create(const LocalStore& store);
  // The same with a given base, token and time-out (tests); an empty token
  // counts as none.
  static Result<LockClient> create(std::string base, std::string token, std::chrono::milliseconds timeout);

  LockClient(LockClient&&) noexcept = default;
  LockClient& operator=(LockClient&&) noexcept = default;

  // None when this device now holds the lock; otherwise who holds it ("?"
  // when the service does not say).
  Result<std::optional<std::string>> claim(std::string_view key) const;
  // A refusal is only logged (WARN "release nao aplicado") and counts as
  // success.
  Status release(std::string_view key) const;
  // Every lock the service lists, in its order.
  Result<std::vector<LockInfo>> status() const;
  // POST base+path with {"product": key}, read as OpResp.
  Result<OpResp> post_product(std::string_view path, std::string_view key) const;

  const std::string& base() const { return base_; }

 private:
  LockClient(std::string base, std::string token, HttpClient http)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

  std::string base_;
  std::string token_;  // a secret: never logged
  HttpClient http_;
};

}  // namespace tovara
