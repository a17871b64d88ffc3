/*
 * Carries out ControlClient's account operations. Each one builds a JSON body, sends it through
 * the client's helpers (post_json, get_json, post_ok) and decodes the reply with its own
 * deserializer. A reply whose ok is false becomes an Error carrying the service's reason. Pairing
 * is different: it calls the HTTP layer directly with the sign-in token, and on success it stores
 * the returned device token in the local store before returning. Leaving or deleting a space also
 * drops the space's local entry once the service has accepted. wipe_local_pairing only clears
 * local files and makes no network call.
 */
#include "control/account_ops.h"

#include "control/connections_file.h"
#include "control/device_token.h"
#include "control/spaces_file.h"
#include "platform/atomic_file.h"

namespace tovara {

namespace {

// The pairing path serves as both the URL suffix and the context of pair_device's errors, so its
// texts read "rede /devices/pair" or "resposta /devices/pair".
inline constexpr std::string_view kPairPath = "/devices/pair";

// The service's reason for a refusal, or "falha" when it gives none.
Error refusal(std::optional<std::string> error) { return Error(error ? std::move(*error) : std::string(kRefused)); }

}  // namespace

Result<PairResult> ControlClient::pair_device(std::string_view signin_token, std::string_view device_name) const {
  // Pairing authenticates with the sign-in token the page obtained, so it
  // works on a device that is not paired and replaces the pairing of one
  // that is. Its texts name the path alone, whatever the method.
  JsonValue body = JsonValue::object({{"name", device_name}});
  // The sign-in token is passed as the credential in place of any stored device token, so this
  // call does not depend on the device's current pairing state.
  auto sent = http_.post_json(base_ + std::string(kPairPath), to_json(sorted_keys(body)), signin_token);
  // A transport failure gets the "rede" context. A reply that arrived but whose body could not be
  // read, or that fails to decode, gets "resposta"; a decode failure also carries kDecodeBodyError
  // beneath it.
  if (!sent.ok()) return std::move(sent).error().context("rede " + std::string(kPairPath));
  std::string reply_ctx = "resposta " + std::string(kPairPath);
  if (sent->body_error) return std::move(*sent->body_error).context(reply_ctx);
  auto reply = deserialize_pair_reply(sent->body);
  if (!reply.ok()) return std::move(reply).error().context(std::string(kDecodeBodyError)).context(reply_ctx);

  // The refusal is checked before the token, so an ok:false reply without a token reports the
  // refusal. With no reason given, the text is the bare prefix "pareamento recusado: ".
  if (!reply->ok) return Error(std::string(kPairRefused) + reply->error.value_or(""));
  if (!reply->device_token) return Error(std::string(kNoDeviceTokenInReply));
  // The token is saved before the result is built, so a failed save fails the pairing even though
  // the service has already accepted it. The tests show that a token made only of blanks leaves no
  // token stored, while the pairing still returns success.
  TRY(save_device_token(store_, *reply->device_token));
  return pair_result_of(*reply);
}

Result<DevicesView> ControlClient::list_devices() const {
  return get_json<DevicesView>("/devices", deserialize_devices_view);
}

// Returns the reply's was_self flag as given. A refusal becomes an Error holding the service's
// reason, or kRefused when none is given.
Result<bool> ControlClient::revoke_device(std::string_view device_id) const {
  auto reply = TRY(post_json<RevokeReply>("/devices/revoke", JsonValue::object({{"device_id", device_id}}),
                                          deserialize_revoke_reply));
  if (!reply.ok) return refusal(std::move(reply.error));
  return reply.was_self;
}

Result<std::vector<SpaceInvite>> ControlClient::list_invites() const {
  return get_json<std::vector<SpaceInvite>>("/spaces/invites", deserialize_invites_reply);
}

// The body keys are written in alphabetical order (email, space_id), as in the other bodies built
// here.
Result<InviteResult> ControlClient::invite_to_space(std::string_view space_id, std::string_view email) const {
  auto reply = TRY(post_json<InviteReply>(
      "/spaces/invite", JsonValue::object({{"email", email}, {"space_id", space_id}}), deserialize_invite_reply));
  if (!reply.ok) return refusal(std::move(reply.error));
  return invite_result_of(reply);
}

// max_uses and expires_days are sent as given, with no range check. An accepted reply without a
// url is still an error (kNoUrlInReply).
Result<std::string> ControlClient::create_invite_link(std::uint32_t max_uses, std::int64_t expires_days) const {
  auto reply = TRY(post_json<InviteLinkReply>(
      "/invites/link", JsonValue::object({{"expires_days", expires_days}, {"max_uses", max_uses}}),
      deserialize_invite_link_reply));
  if (!reply.ok) return refusal(std::move(reply.error));
  if (!reply.url) return Error(std::string(kNoUrlInReply));
  return std::move(*reply.url);
}

Status ControlClient::accept_space(std::string_view space_id) const {
  auto reply = TRY(post_ok("/spaces/accept", JsonValue::object({{"space_id", space_id}})));
  return check_ok(std::move(reply));
}

// The folders go out as a JSON array in the caller's order. Unlike revoke and invite, a refused
// creation uses the kCreateRefused prefix followed by the reason, or the bare prefix when no
// reason is given.
Result<SpaceMeta> ControlClient::create_space(std::string_view name, std::string_view kind,
                                              const std::vector<std::string>& folders, std::string_view backend_kind,
                                              bool encrypted, std::string_view gdrive_folder_id) const {
  JsonValue list = JsonValue::array();
  for (const auto& f : folders) list.push(f);
  JsonValue body = JsonValue::object({{"backend_kind", backend_kind},
                                      {"encrypted", encrypted},
                                      {"folders", std::move(list)},
                                      {"gdrive_folder_id", gdrive_folder_id},
                                      {"kind", kind},
                                      {"name", name}});
  auto reply = TRY(post_json<CreateSpaceReply>("/spaces/create", body, deserialize_create_reply));
  if (!reply.ok) return Error(std::string(kCreateRefused) + reply.error.value_or(""));
  if (!reply.space) return Error(std::string(kNoSpaceInReply));
  return std::move(*reply.space);
}

// Shared by leave_space and delete_space, which differ only in the path posted. The local entry is
// removed only after check_ok has passed, so a refusal leaves spaces.json as it was.
Status ControlClient::leave_or_delete(std::string_view path, std::string_view space_id) const {
  auto reply = TRY(post_ok(path, JsonValue::object({{"space_id", space_id}})));
  TRY(check_ok(std::move(reply)));
  // The service has carried out the request; a failure to drop the local
  // entry is still this operation's failure.
  return remove_space_path(store_, space_id);
}

Status ControlClient::leave_space(std::string_view space_id) const {
  return leave_or_delete("/spaces/leave", space_id);
}

Status ControlClient::delete_space(std::string_view space_id) const {
  return leave_or_delete("/spaces/delete", space_id);
}

void wipe_local_pairing(const LocalStore& store) {
  (void)delete_device_token(store);
  for (std::string_view name : {kSpacesFileName, kConnectionsFileName})
    if (auto path = store.file(name)) (void)remove_file(*path);
}

}  // namespace tovara
