// The client of the control service: accounts' devices, spaces, invitations
// and each space's storage settings, over a JSON interface authorised with
// the device token.
//
// Transport, the same for every operation:
// - URL: the base URL followed directly by the path (and query), as text.
// - Every request but pairing reads the device token afresh; without one it
//   fails with "dispositivo nao pareado" and nothing is sent. The token goes
//   in "Authorization: Bearer <token>".
// - A POST body is a compact JSON object with its keys in ascending byte
//   order, sent as application/json.
// - A reply is judged by its decoded body alone; the HTTP status is not
//   consulted. A GET reply is the data record itself (a refusal without data
//   reads as empty data, and its text is handed to a caller that asks for
//   it); a POST reply carries `ok` and an optional `error`.
// - Errors: "rede GET <path>" / "rede POST <path>" when the request cannot
//   be sent or gets no reply (over the HTTP client's error); "resposta GET
//   <path>" / "resposta POST <path>" when the body cannot be read in full or
//   does not decode (over "error decoding response body" and the reader's
//   error). Nothing is retried and nothing is logged.
//
// A client is immutable after construction and may be used from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/device_records.h"
#include "control/local_store.h"
#include "control/service_records.h"
#include "control/space_records.h"
#include "platform/http_client.h"
#include "platform/json_writer.h"
#include "platform/result.h"

namespace tovara {

// The environment variable holding the service's base URL.
inline constexpr const char* kWorkerEnv = "TOVARA_WORKER";

inline constexpr std::string_view kNotPaired = "dispositivo nao pareado";
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";
inline constexpr std::string_view kRefused = "falha";

// The built-in base URL of the service (a build setting, TOVARA_SERVICE_BASE).
std::string default_control_base_url();
// TOVARA_WORKER exactly as set (an empty value included), else the built-in
// default when it is unset or not valid UTF-8.
std::string control_base_url();

// A query value of the service's paths: every byte but ASCII letters,
// digits, "-", ".", "_" and "~" as "%XX" (common::url_encode).
std::string percent_encode(std::string_view text);

// Succeeds when `ok` is true; otherwise fails with the reply's `error` text
// exactly as sent (an empty one included), or "falha" when it has none.
Status check_ok(OkResp reply);

// The text of a refusal: a reply body that is an object whose `ok` is false
// gives its `error` text (or "falha" without one); any other body nothing.
std::optional<std::string> refusal_of(std::string_view body);

// A reader of a whole reply body, as the record readers declare them.
template <class T>
using ReplyDecoder = Result<T> (*)(std::string_view body);

class ControlClient {
 public:
  // The client of control_base_url() with the 20 s total time-out, reading
  // the device token from the store and keeping its files there. Fails
  // only when the HTTP client cannot be built (its own error).
  static Result<ControlClient> create(LocalStore store);
  // The client of a given base URL and time-out (tests point it at their own
  // service and shorten the time-out); the store of the environment of now
  // unless one is given.
  static Result<ControlClient> create(std::string base, std::chrono::milliseconds timeout,
                                      LocalStore store = LocalStore::from_environment());

  ControlClient(ControlClient&&) noexcept = default;
  ControlClient& operator=(ControlClient&&) noexcept = default;

  const std::string& base() const { return base_; }

  // GET base+path with the device token, the body read by `decode`.
  // With `refusal`, a reply that refused leaves its text there (the data
  // still reads as empty).
  template <class T>
  Result<T> get_json(std::string_view path, ReplyDecoder<T> decode,
                     std::optional<std::string>* refusal = nullptr) const {
    auto body = TRY(send("GET", path, nullptr));
    if (refusal) *refusal = refusal_of(body);
    return decoded("GET", path, body, decode);
  }
  // POST base+path with `body` (its keys are sorted on the way out).
  template <class T>
  Result<T> post_json(std::string_view path, const JsonValue& body, ReplyDecoder<T> decode) const {
    auto reply = TRY(send("POST", path, &body));
    return decoded("POST", path, reply, decode);
  }
  // post_json with OkResp; whether `ok` holds is for check_ok to judge.
  Result<OkResp> post_ok(std::string_view path, const JsonValue& body) const;

  // ---- Spaces and storage settings (the refresh of the spaces). ----
  //
  // What the refresh reads must be an answer to the call, or the device
  // would take a failing service for an account without spaces: besides
  // the errors above, a server error (HTTP 5xx, whatever its body) fails
  // with "resposta GET <path>" over "HTTP <status>" (and the service's text
  // when it sent one), and a body that is not the call's object fails as a
  // body that does not decode ("invalid type: ..., expected a map", "missing
  // field `spaces`"). A refusal ({"ok": false, ...}) still reads as empty data.

  // GET /spaces: the account's spaces in the service's order.
  Result<std::vector<SpaceMeta>> list_spaces(std::optional<std::string>* refusal = nullptr) const;
  // GET /spaces/config?id=<percent-encoded id>.
  Result<SpaceConfig> space_config(std::string_view space_id, std::optional<std::string>* refusal = nullptr) const;
  // GET /config: the `r2_conf` of its `config`; none on any failure
  // (no token, network, decoding), which is dropped without a log.
  std::optional<std::string> account_config() const;

  // ---- Account operations (account_ops.cc). ----

  // POST /devices/pair with the sign-in token as bearer (the device token is
  // not consulted), then stores the returned device token, trimmed and
  // sealed, as device.token. Errors: "rede /devices/pair", "resposta
  // /devices/pair", "pareamento recusado: <error or empty>", "sem
  // device_token", "APPDATA ausente", "gravar \"<path>\"".
  Result<PairResult> pair_device(std::string_view signin_token, std::string_view device_name) const;
  // GET /devices.
  Result<DevicesView> list_devices() const;
  // POST /devices/revoke: whether the revoked device is this one. Nothing
  // local changes here.
  Result<bool> revoke_device(std::string_view device_id) const;
  // GET /spaces/invites: the invitations waiting for this account.
  Result<std::vector<SpaceInvite>> list_invites() const;
  // POST /spaces/invite.
  Result<InviteResult> invite_to_space(std::string_view space_id, std::string_view email) const;
  // POST /invites/link: the link ("sem url na resposta" when an accepted
  // reply has none).
  Result<std::string> create_invite_link(std::uint32_t max_uses, std::int64_t expires_days) const;
  // POST /spaces/accept.
  Status accept_space(std::string_view space_id) const;
  // POST /spaces/create: the new space. Errors "criar espaco: <error or
  // empty>", "sem espaco na resposta".
  Result<SpaceMeta> create_space(std::string_view name, std::string_view kind, const std::vector<std::string>& folders,
                                 std::string_view backend_kind, bool encrypted,
                                 std::string_view gdrive_folder_id) const;
  // POST /spaces/leave, /spaces/delete; after the service's consent the
  // space's entry leaves spaces.json (whose save error is then the error).
  Status leave_space(std::string_view space_id) const;
  Status delete_space(std::string_view space_id) const;

 private:
  ControlClient(std::string base, HttpClient http, LocalStore store)
      : base_(std::move(base)), http_(std::move(http)), store_(std::move(store)) {}

  // Reads the device token and sends the request; gives the whole body, or
  // the "rede"/"resposta" error (a body that broke off midway). The HTTP
  // status goes to `status` when asked for.
  Result<std::string> send(std::string_view method, std::string_view path, const JsonValue* body,
                           long* status = nullptr) const;
  // get_json for the refresh's reads (see above); `member` is the field the
  // call's object carries.
  template <class T>
  Result<T> get_answer(std::string_view path, ReplyDecoder<T> decode, std::string_view member,
                       std::optional<std::string>* refusal) const {
    long status = 0;
    auto body = TRY(send("GET", path, nullptr, &status));
    std::optional<std::string> refused = refusal_of(body);
    if (refusal) *refusal = refused;
    // A server error that says why fails with its text.
    if (status >= 500 && refused)
      return check_answer(status, body, member, refused).error().context(reply_context("GET", path));
    auto value = TRY(decoded("GET", path, body, decode));
    Status answer = check_answer(status, body, member, refused);
    if (!answer.ok()) return std::move(answer).error().context(reply_context("GET", path));
    return value;
  }
  static Status check_answer(long status, std::string_view body, std::string_view member,
                             const std::optional<std::string>& refused);
  template <class T>
  static Result<T> decoded(std::string_view method, std::string_view path, const std::string& body,
                           ReplyDecoder<T> decode) {
    auto value = decode(body);
    if (!value.ok())
      return std::move(value).error().context(std::string(kDecodeBodyError)).context(reply_context(method, path));
    return value;
  }
  static std::string reply_context(std::string_view method, std::string_view path);
  Status leave_or_delete(std::string_view path, std::string_view space_id) const;

  std::string base_;
  HttpClient http_;
  LocalStore store_;
};

}  // namespace tovara
