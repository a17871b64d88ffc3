// The account's devices, the replies of the control-service operations that
// pair a device, create a space, invite to a space, create an invitation
// link and revoke a device (each read into its own record, all named `R` in
// their error texts), and the two records returned to the page after pairing
// and inviting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/space_records.h"
#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

// One paired device of the account.
struct DeviceRow {
  std::string device_id;  // required
  std::string name;       // required
  bool operator==(const DeviceRow&) const = default;
};

// GET /devices and, unchanged, the reply of `list_devices`. All defaulted.
struct DevicesView {
  std::string person;
  std::string this_device;
  std::vector<DeviceRow> devices;
  bool operator==(const DevicesView&) const = default;
};

// POST /devices/pair.
struct PairReply {
  bool ok = false;  // required
  std::optional<std::string> error;
  std::optional<std::string> device_token;  // a secret: stored protected, never shown
  std::optional<std::string> device_id;
  std::optional<std::string> person;
};

// POST /spaces/create.
struct CreateSpaceReply {
  bool ok = false;  // required
  std::optional<std::string> error;
  std::optional<SpaceMeta> space;
};

// POST /spaces/invite.
struct InviteReply {
  bool ok = false;  // required
  std::optional<std::string> error;
  bool has_account = false;
  std::optional<std::string> account_invite_code;
  bool mail_sent = false;
};

// POST /invites/link.
struct InviteLinkReply {
  bool ok = false;  // required
  std::optional<std::string> error;
  std::optional<std::string> url;
};

// POST /devices/revoke.
struct RevokeReply {
  bool ok = false;  // required
  std::optional<std::string> error;
  bool was_self = false;
};

// The reply of `pair_device` (written only).
struct PairResult {
  std::string device_id;  // "" when the pairing reply had none
  std::string person;     // "" when the pairing reply had none
  bool operator==(const PairResult&) const = default;
};

// The reply of `invite_to_space` (written only).
struct InviteResult {
  bool has_account = false;
  std::optional<std::string> account_invite_code;  // null when none
  bool mail_sent = false;
  bool operator==(const InviteResult&) const = default;
};

// Whole reply bodies.
Result<DevicesView> deserialize_devices_view(std::string_view body);
Result<PairReply> deserialize_pair_reply(std::string_view body);
Result<CreateSpaceReply> deserialize_create_reply(std::string_view body);
Result<InviteReply> deserialize_invite_reply(std::string_view body);
Result<InviteLinkReply> deserialize_invite_link_reply(std::string_view body);
Result<RevokeReply> deserialize_revoke_reply(std::string_view body);

// At the reader: the value of "devices", and one element of it.
Result<std::vector<DeviceRow>> deserialize_device_rows(JsonReader& in);
Result<DeviceRow> deserialize_device_row(JsonReader& in);

// The page records built from the replies (tokens and error texts stay out).
PairResult pair_result_of(const PairReply& reply);
InviteResult invite_result_of(const InviteReply& reply);

// Compact page texts.
std::string devices_view_to_json(const DevicesView& view);
void serialize_device_row(const DeviceRow& row, std::string& out);  // appends
std::string pair_result_to_json(const PairResult& result);
std::string invite_result_to_json(const InviteResult& result);

}  // namespace tovara
