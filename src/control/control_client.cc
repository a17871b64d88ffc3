/*
 * Builds and drives the client of the control service: it picks the base URL, sends each request
 * with the device token read from the store, and turns reply bodies into records or errors. send
 * does the transport and labels its failures, and the decoders turn a body into a record. For the
 * spaces and space-settings reads, check_answer then rejects a 5xx status and bodies that are not
 * the call's object. refusal_of and check_ok read the service's `ok`/`error` verdict, for GET and
 * POST replies respectively.
 */
#include "control/control_client.h"

#include <cstdlib>

#include "common/url_encode.h"
#include "control/device_token.h"
#include "platform/json_reader.h"
#include "platform/text.h"

#ifndef TOVARA_SERVICE_BASE
// Used when the build does not define TOVARA_SERVICE_BASE.
#define TOVARA_SERVICE_BASE "http://127.0.0.1:8787"
#endif

namespace tovara {

std::string default_control_base_url() { return TOVARA_SERVICE_BASE; }

std::string control_base_url() {
  const char* env = std::getenv(kWorkerEnv);
  // An empty value is returned as is; only an unset variable or one that is not valid UTF-8 falls
  // back.
  if (env != nullptr && is_valid_utf8(env)) return env;
  return default_control_base_url();
}

std::string percent_encode(std::string_view text) { return common::url_encode(text); }

Status check_ok(OkResp reply) {
  if (reply.ok) return ok_status();
  // Only an absent `error` becomes "falha"; an empty text stays empty.
  return Error(reply.error ? std::move(*reply.error) : std::string(kRefused));
}

std::optional<std::string> refusal_of(std::string_view body) {
  auto value = parse_json(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const JsonValue* ok = value->find("ok");
  // `ok` must be the boolean false: a missing `ok`, a true one or the string "false" are no
  // refusal.
  if (!ok || !ok->is_bool() || ok->as_bool()) return std::nullopt;
  return value->get_string("error").value_or(std::string(kRefused));
}

Result<ControlClient> ControlClient::create(LocalStore store) {
  return create(control_base_url(), kControlTimeout, std::move(store));
}

Result<ControlClient> ControlClient::create(std::string base, std::chrono::milliseconds timeout, LocalStore store) {
  auto http = TRY(HttpClient::create(timeout));
  return ControlClient(std::move(base), std::move(http), std::move(store));
}

std::string ControlClient::reply_context(std::string_view method, std::string_view path) {
  return "resposta " + std::string(method) + " " + std::string(path);
}

Status ControlClient::check_answer(long status, std::string_view body, std::string_view member,
                                   const std::optional<std::string>& refused) {
  // Any 5xx fails whatever the body holds, with the service's refusal text as the inner cause when
  // there is one.
  if (status >= 500) {
    Error e =
        refused ? Error(*refused).context("HTTP " + std::to_string(status)) : Error("HTTP " + std::to_string(status));
    return e;
  }
  // The body decoded already, so it is JSON; the record reader also takes
  // an array for a record, which no answer of the service is.
  auto value = parse_json(body);
  if (!value.ok() || !value->is_object())
    return Error("invalid type: " + std::string(value.ok() && value->is_array() ? "sequence" : "value") +
                 ", expected a map")
        .context(std::string(kDecodeBodyError));
  // The member test is skipped for a refusal, so {"ok":false} still reads as empty data.
  if (!refused && value->find(member) == nullptr)
    return Error("missing field `" + std::string(member) + "`").context(std::string(kDecodeBodyError));
  return ok_status();
}

Result<std::string> ControlClient::send(std::string_view method, std::string_view path, const JsonValue* body,
                                        long* status) const {
  auto token = device_token(store_);
  // Fails before any connection, so a client without a token never reaches the service.
  if (!token) return Error(std::string(kNotPaired));
  std::string url = base_ + std::string(path);
  Result<HttpResponse> reply =
      body == nullptr ? http_.get(url, *token) : http_.post_json(url, to_json(sorted_keys(*body)), *token);
  if (!reply.ok()) return std::move(reply).error().context("rede " + std::string(method) + " " + std::string(path));
  // A body that broke off midway is a reply error, not a network error.
  if (reply->body_error) return std::move(*reply->body_error).context(reply_context(method, path));
  // The status is written only once a whole body was read.
  if (status) *status = reply->status;
  return std::move(reply->body);
}

Result<OkResp> ControlClient::post_ok(std::string_view path, const JsonValue& body) const {
  return post_json<OkResp>(path, body, deserialize_ok_resp);
}

Result<std::vector<SpaceMeta>> ControlClient::list_spaces(std::optional<std::string>* refusal) const {
  return get_answer<std::vector<SpaceMeta>>("/spaces", deserialize_spaces_reply, "spaces", refusal);
}

Result<SpaceConfig> ControlClient::space_config(std::string_view space_id, std::optional<std::string>* refusal) const {
  return get_answer<SpaceConfig>("/spaces/config?id=" + percent_encode(space_id), deserialize_space_config, "r2_prefix",
                                 refusal);
}

std::optional<std::string> ControlClient::account_config() const {
  auto reply = get_json<ConfigReply>("/config", deserialize_config_reply);
  // Any failure, or a reply without `config`, collapses to none; the HTTP status is never looked
  // at here.
  if (!reply.ok() || !reply->config) return std::nullopt;
  return std::move(reply->config->r2_conf);
}

}  // namespace tovara
