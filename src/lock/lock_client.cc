/*
 * Sends LockClient's requests to the edit-lock service. Both create overloads end in the one that
 * takes a base, token and time-out, which rejects an empty token before it builds the HTTP client.
 * claim and release share post_product, while status sends its own GET. Each request puts one of
 * three context messages on a failure: one when no reply came, one when the reply could not be
 * read for claim or release, and one when it could not be read for status. Callers tell the layers
 * apart by the outermost message.
 */
#include "lock/lock_client.h"

#include "control/control_client.h"
#include "control/device_token.h"
#include "platform/json_writer.h"
#include "platform/log.h"

namespace tovara {

// The token is read from the store now, and the client keeps that copy; with no token this fails
// before any network setup.
Result<LockClient> LockClient::create(const LocalStore& store) {
  std::string base = control_base_url();
  auto token = device_token(store);
  if (!token) return Error(std::string(kNoDeviceTokenForLocks));
  return create(std::move(base), std::move(*token), kLockTimeout);
}

Result<LockClient> LockClient::create(std::string base, std::string token, std::chrono::milliseconds timeout) {
  if (token.empty()) return Error(std::string(kNoDeviceTokenForLocks));
  auto http = TRY(HttpClient::create(timeout));
  return LockClient(std::move(base), std::move(token), std::move(http));
}

Result<OpResp> LockClient::post_product(std::string_view path, std::string_view key) const {
  std::string body = to_json(JsonValue::object({{"product", key}}));
  auto reply = http_.post_json(base_ + std::string(path), body, token_);
  // No reply at all, such as a time-out or a request that could not be sent, becomes the network
  // error, with the HTTP client's text as its cause.
  if (!reply.ok()) return std::move(reply).error().context(std::string(kLockNetworkError));
  // A reply that arrived but carries a body_error is reported under the reply context, like a body
  // that does not decode.
  if (reply->body_error) return std::move(*reply->body_error).context(std::string(kLockReplyError));
  return deserialize_op_resp(reply->body).context(std::string(kLockReplyError));
}

Result<std::optional<std::string>> LockClient::claim(std::string_view key) const {
  auto reply = TRY(post_product("/claim", key));
  // ok alone decides the result, so a refusal always names some holder, "?" when held_by is
  // absent, and an empty optional means success only.
  if (reply.ok) return std::optional<std::string>();
  return std::optional<std::string>(reply.held_by.value_or(std::string(kUnknownHolder)));
}

Status LockClient::release(std::string_view key) const {
  auto reply = TRY(post_product("/release", key));
  if (!reply.ok) {
    // An absent reason is written as such ("None"), not as an empty text.
    log::warn(log::kLock, "release nao aplicado",
              {{"product", key}, {"reason", reply.reason ? *reply.reason : std::string("None")}});
  }
  return ok_status();
}

Result<std::vector<LockInfo>> LockClient::status() const {
  // status has no JSON body to send, so it issues the GET itself instead of going through
  // post_product.
  auto reply = http_.get(base_ + "/status", token_);
  if (!reply.ok()) return std::move(reply).error().context(std::string(kLockNetworkError));
  if (reply->body_error) return std::move(*reply->body_error).context(std::string(kLockStatusError));
  auto status = deserialize_status_resp(reply->body);
  if (!status.ok()) return std::move(status).error().context(std::string(kLockStatusError));
  return std::move(status->locks);
}

}  // namespace tovara
