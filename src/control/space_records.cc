/*
 * Reads spaces, their members and pending invitations from the control service's JSON, and builds
 * the JSON values handed to the page. Member, SpaceMeta and SpaceInvite each have a reader that
 * lists its fields for JsonReader::read_record. The spaces and invites replies wrap a list of
 * these in a record `R` whose only field is defaulted, and read_json_text consumes the whole body.
 * The writers emit every field in declaration order, so a full SpaceMeta written back in compact
 * form matches the text it was read from.
 */
#include "control/space_records.h"

namespace tovara {

namespace {

using P = Presence;

// Each element is read as a whole Member, in object or array form. A member array of the wrong
// length fails with the length error for struct Member.
Status read_members(JsonReader& in, std::vector<Member>& out) {
  return read_list(in, out, [](JsonReader& r, Member& m) -> Status {
    m = TRY(read_member(r));
    return ok_status();
  });
}

}  // namespace

Result<Member> read_member(JsonReader& in) {
  Member m;
  // Both fields are required, so a member in array form needs exactly two elements.
  TRY(in.read_record("Member", {
                                   {"person", P::kRequired, [&](JsonReader& r) { return r.read_string(m.person); }},
                                   {"status", P::kRequired, [&](JsonReader& r) { return r.read_string(m.status); }},
                               }));
  return m;
}

Result<SpaceMeta> read_space_meta(JsonReader& in) {
  SpaceMeta s;
  // The order fixes the array form's positions. owner is required but comes after three defaulted
  // fields, so an array must list backend_kind, encrypted and folders to reach it.
  TRY(in.read_record("SpaceMeta",
                     {
                         {"id", P::kRequired, [&](JsonReader& r) { return r.read_string(s.id); }},
                         {"name", P::kRequired, [&](JsonReader& r) { return r.read_string(s.name); }},
                         {"kind", P::kRequired, [&](JsonReader& r) { return r.read_string(s.kind); }},
                         {"r2_prefix", P::kRequired, [&](JsonReader& r) { return r.read_string(s.r2_prefix); }},
                         {"backend_kind", P::kDefaulted, [&](JsonReader& r) { return r.read_string(s.backend_kind); }},
                         {"encrypted", P::kDefaulted, [&](JsonReader& r) { return r.read_bool(s.encrypted); }},
                         {"folders", P::kDefaulted,
                          [&](JsonReader& r) -> Status {
                            s.folders = TRY(deserialize_string_list(r));
                            return ok_status();
                          }},
                         {"owner", P::kRequired, [&](JsonReader& r) { return r.read_string(s.owner); }},
                         {"members", P::kDefaulted, [&](JsonReader& r) { return read_members(r, s.members); }},
                     }));
  return s;
}

Result<SpaceInvite> read_space_invite(JsonReader& in) {
  SpaceInvite v;
  // invited_by is optional but not defaulted. An object may omit it or give null, but the array
  // form needs a fourth element, so a three-element invite array fails.
  TRY(in.read_record("SpaceInvite", {
                                        {"id", P::kRequired, [&](JsonReader& r) { return r.read_string(v.id); }},
                                        {"name", P::kRequired, [&](JsonReader& r) { return r.read_string(v.name); }},
                                        {"kind", P::kRequired, [&](JsonReader& r) { return r.read_string(v.kind); }},
                                        {"invited_by", P::kOptional,
                                         [&](JsonReader& r) { return r.read_optional_string(v.invited_by); }},
                                    }));
  return v;
}

namespace {

Result<std::vector<SpaceMeta>> read_spaces_reply(JsonReader& in) {
  std::vector<SpaceMeta> spaces;
  // spaces is defaulted and unknown keys are skipped. So {}, [] and a refusal body such as
  // {"ok":false,...} all read as no spaces. An explicit null is still a type error.
  TRY(in.read_record("R", {
                              {"spaces", P::kDefaulted,
                               [&](JsonReader& r) {
                                 return read_list(r, spaces, [](JsonReader& e, SpaceMeta& s) -> Status {
                                   s = TRY(read_space_meta(e));
                                   return ok_status();
                                 });
                               }},
                          }));
  return spaces;
}

Result<std::vector<SpaceInvite>> read_invites_reply(JsonReader& in) {
  std::vector<SpaceInvite> invites;
  // Same shape as the spaces reply: a refusal body or an empty record gives an empty list.
  TRY(in.read_record("R", {
                              {"invites", P::kDefaulted,
                               [&](JsonReader& r) {
                                 return read_list(r, invites, [](JsonReader& e, SpaceInvite& v) -> Status {
                                   v = TRY(read_space_invite(e));
                                   return ok_status();
                                 });
                               }},
                          }));
  return invites;
}

// Strings are pushed in list order; an empty list gives [].
JsonValue strings_value(const std::vector<std::string>& list) {
  JsonValue a = JsonValue::array();
  for (const auto& s : list) a.push(s);
  return a;
}

}  // namespace

Result<std::vector<SpaceMeta>> deserialize_spaces_reply(std::string_view body) {
  return read_json_text<std::vector<SpaceMeta>>(body, read_spaces_reply);
}

Result<std::vector<SpaceInvite>> deserialize_invites_reply(std::string_view body) {
  return read_json_text<std::vector<SpaceInvite>>(body, read_invites_reply);
}

JsonValue space_meta_to_value(const SpaceMeta& s) {
  JsonValue members = JsonValue::array();
  // Members are always written as two-key objects, whatever form they were read in.
  for (const auto& m : s.members) members.push(JsonValue::object({{"person", m.person}, {"status", m.status}}));
  return JsonValue::object({
      {"id", s.id},
      {"name", s.name},
      {"kind", s.kind},
      {"r2_prefix", s.r2_prefix},
      {"backend_kind", s.backend_kind},
      {"encrypted", s.encrypted},
      {"folders", strings_value(s.folders)},
      {"owner", s.owner},
      {"members", std::move(members)},
  });
}

JsonValue space_invite_to_value(const SpaceInvite& v) {
  return JsonValue::object({
      {"id", v.id},
      {"name", v.name},
      {"kind", v.kind},
      {"invited_by", v.invited_by},
  });
}

std::string space_meta_to_json(const SpaceMeta& space) { return to_json(space_meta_to_value(space)); }

// Invites keep the order given, and an empty vector writes as [].
std::string space_invites_to_json(const std::vector<SpaceInvite>& invites) {
  JsonValue a = JsonValue::array();
  for (const auto& v : invites) a.push(space_invite_to_value(v));
  return to_json(a);
}

}  // namespace tovara
