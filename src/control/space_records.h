// Spaces, their members and the invitations waiting for this account, as
// the control service lists them, and the texts the page receives built from
// them. Every reader follows the common JSON reading rules of JsonReader
// (object or array form, unknown keys skipped, defaults, exact errors).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

// One member of a space.
struct Member {
  std::string person;  // required
  std::string status;  // required
  bool operator==(const Member&) const = default;
};

// The backend kinds of a space, as the service names them (a connection's
// kind uses the same names for Drive and NAS); every other kind is R2.
inline constexpr std::string_view kBackendR2 = "r2";
inline constexpr std::string_view kBackendNas = "nas";
inline constexpr std::string_view kBackendGdrive = "gdrive";

// A space as the control service lists it (GET /spaces, POST /spaces/create).
struct SpaceMeta {
  std::string id;                    // required
  std::string name;                  // required
  std::string kind;                  // required: "pessoal" or "compartilhado"
  std::string r2_prefix;             // required
  std::string backend_kind = "r2";   // defaulted: "r2", "nas" or "gdrive"
  bool encrypted = false;            // defaulted
  std::vector<std::string> folders;  // defaulted: empty (the whole folder)
  std::string owner;                 // required
  std::vector<Member> members;       // defaulted: empty
  bool operator==(const SpaceMeta&) const = default;
};

// An invitation to a space waiting for this account (GET /spaces/invites).
struct SpaceInvite {
  std::string id;                         // required: the space's id
  std::string name;                       // required
  std::string kind;                       // required
  std::optional<std::string> invited_by;  // optional (no default): its array element is required
  bool operator==(const SpaceInvite&) const = default;
};

// One record at the reader's position ("struct Member", "struct SpaceMeta",
// "struct SpaceInvite").
Result<Member> read_member(JsonReader& in);
Result<SpaceMeta> read_space_meta(JsonReader& in);
Result<SpaceInvite> read_space_invite(JsonReader& in);

// The whole body of GET /spaces: the `spaces` of its reply record `R`
// (defaulted, so "{}" and "[]" are no spaces).
Result<std::vector<SpaceMeta>> deserialize_spaces_reply(std::string_view body);
// The whole body of GET /spaces/invites: the `invites` of its `R`.
Result<std::vector<SpaceInvite>> deserialize_invites_reply(std::string_view body);

// Page forms: every field in declaration order, absent as null.
JsonValue space_meta_to_value(const SpaceMeta& space);
JsonValue space_invite_to_value(const SpaceInvite& invite);
// The reply of `create_space` (compact).
std::string space_meta_to_json(const SpaceMeta& space);
// The reply of `list_invites`: an array in the service's order (compact).
std::string space_invites_to_json(const std::vector<SpaceInvite>& invites);

}  // namespace tovara
