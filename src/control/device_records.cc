/*
 * Reads the control service's JSON reply bodies into the device_records.h records and writes the
 * compact page JSON back out. Each deserialize_* function that takes a body passes it to
 * read_json_text together with a private reader. That reader describes the record to
 * JsonReader::read_record as a list of fields, each with a key, a presence rule and a lambda that
 * fills one member. opt_string, flag and ok_field build the repeated field entries. Device rows
 * are read nested through deserialize_device_rows. pair_result_of and invite_result_of reduce
 * replies to page records, which are written with hand-built strings or through JsonValue.
 */
#include "control/device_records.h"

namespace tovara {

namespace {

using P = Presence;

// The strings of the replies named `R`: null or left out means none, also
// at the end of the array form.
JsonField opt_string(std::string_view key, std::optional<std::string>& out) {
  return {key, P::kOptionalDefaulted, [&out](JsonReader& r) { return r.read_optional_string(out); }};
}
// A bool that keeps false when its key is absent; kDefaulted, unlike kOptionalDefaulted, still
// rejects an explicit null, as the test with "has_account":null shows.
JsonField flag(std::string_view key, bool& out) {
  return {key, P::kDefaulted, [&out](JsonReader& r) { return r.read_bool(out); }};
}
// Every reply lists this entry first, so in the array form [true] fills ok alone; kRequired makes
// a body without it fail with "missing field `ok`".
JsonField ok_field(bool& out) {
  return {"ok", P::kRequired, [&out](JsonReader& r) { return r.read_bool(out); }};
}

// All three fields are defaulted, so {} and [] both give an empty view, and unknown keys such as
// "ok" or "error" are passed over; the name "DevicesView" appears in type errors such as the one
// for a bare 7.
Result<DevicesView> read_devices_view(JsonReader& in) {
  DevicesView v;
  TRY(in.read_record("DevicesView",
                     {
                         {"person", P::kDefaulted, [&](JsonReader& r) { return r.read_string(v.person); }},
                         {"this_device", P::kDefaulted, [&](JsonReader& r) { return r.read_string(v.this_device); }},
                         {"devices", P::kDefaulted,
                          [&](JsonReader& r) -> Status {
                            // Errors inside a row, such as a missing name, propagate through TRY
                            // with the reader's position.
                            v.devices = TRY(deserialize_device_rows(r));
                            return ok_status();
                          }},
                     }));
  return v;
}

Result<PairReply> read_pair_reply(JsonReader& in) {
  PairReply p;
  // The order of this list is the element order of the array form: [true,null,"tok","d9","ana@x"]
  // sets ok, error, device_token, device_id and person in turn, and its five entries give the
  // "with 5 elements" of the error for [].
  TRY(in.read_record("R", {ok_field(p.ok), opt_string("error", p.error), opt_string("device_token", p.device_token),
                           opt_string("device_id", p.device_id), opt_string("person", p.person)}));
  return p;
}

Result<CreateSpaceReply> read_create_reply(JsonReader& in) {
  CreateSpaceReply c;
  TRY(in.read_record(
      "R",
      {ok_field(c.ok), opt_string("error", c.error), {"space", P::kOptionalDefaulted, [&](JsonReader& r) -> Status {
                                                        // take_null consumes a JSON null and reports whether
                                                        // there was one, so a null space clears the optional
                                                        // without reaching read_space_meta.
                                                        if (TRY(r.take_null())) {
                                                          c.space.reset();
                                                          return ok_status();
                                                        }
                                                        // Any other value must be a whole SpaceMeta; a space
                                                        // without "owner" fails the entire reply.
                                                        c.space = TRY(read_space_meta(r));
                                                        return ok_status();
                                                      }}}));
  return c;
}

Result<InviteReply> read_invite_reply(JsonReader& in) {
  InviteReply i;
  TRY(in.read_record("R", {ok_field(i.ok), opt_string("error", i.error), flag("has_account", i.has_account),
                           opt_string("account_invite_code", i.account_invite_code), flag("mail_sent", i.mail_sent)}));
  return i;
}

Result<InviteLinkReply> read_invite_link_reply(JsonReader& in) {
  InviteLinkReply l;
  TRY(in.read_record("R", {ok_field(l.ok), opt_string("error", l.error), opt_string("url", l.url)}));
  return l;
}

Result<RevokeReply> read_revoke_reply(JsonReader& in) {
  RevokeReply v;
  TRY(in.read_record("R", {ok_field(v.ok), opt_string("error", v.error), flag("was_self", v.was_self)}));
  return v;
}

}  // namespace

// Both keys are required, and in the array form a row is [id, name], so ["d"] fails with invalid
// length 1, expected 2 elements.
Result<DeviceRow> deserialize_device_row(JsonReader& in) {
  DeviceRow d;
  TRY(in.read_record("DeviceRow",
                     {
                         {"device_id", P::kRequired, [&](JsonReader& r) { return r.read_string(d.device_id); }},
                         {"name", P::kRequired, [&](JsonReader& r) { return r.read_string(d.name); }},
                     }));
  return d;
}

Result<std::vector<DeviceRow>> deserialize_device_rows(JsonReader& in) {
  std::vector<DeviceRow> rows;
  // read_list gives the lambda one DeviceRow slot per element; a null "devices" fails as not a
  // sequence.
  TRY(read_list(in, rows, [](JsonReader& r, DeviceRow& d) -> Status {
    d = TRY(deserialize_device_row(r));
    return ok_status();
  }));
  return rows;
}

Result<DevicesView> deserialize_devices_view(std::string_view body) {
  return read_json_text<DevicesView>(body, read_devices_view);
}
Result<PairReply> deserialize_pair_reply(std::string_view body) {
  return read_json_text<PairReply>(body, read_pair_reply);
}
Result<CreateSpaceReply> deserialize_create_reply(std::string_view body) {
  return read_json_text<CreateSpaceReply>(body, read_create_reply);
}
Result<InviteReply> deserialize_invite_reply(std::string_view body) {
  return read_json_text<InviteReply>(body, read_invite_reply);
}
Result<InviteLinkReply> deserialize_invite_link_reply(std::string_view body) {
  return read_json_text<InviteLinkReply>(body, read_invite_link_reply);
}
Result<RevokeReply> deserialize_revoke_reply(std::string_view body) {
  return read_json_text<RevokeReply>(body, read_revoke_reply);
}

// An absent id or person becomes ""; device_token and error are not copied, so neither reaches the
// page.
PairResult pair_result_of(const PairReply& reply) { return {reply.device_id.value_or(""), reply.person.value_or("")}; }

InviteResult invite_result_of(const InviteReply& reply) {
  // account_invite_code stays optional and is written as JSON null when absent.
  return {reply.has_account, reply.account_invite_code, reply.mail_sent};
}

// Appends instead of returning so that devices_view_to_json builds the whole array in one buffer;
// append_json_string does the quoting and escaping.
void serialize_device_row(const DeviceRow& row, std::string& out) {
  out += "{\"device_id\":";
  append_json_string(out, row.device_id);
  out += ",\"name\":";
  append_json_string(out, row.name);
  out += "}";
}

std::string devices_view_to_json(const DevicesView& view) {
  std::string out = "{\"person\":";
  append_json_string(out, view.person);
  out += ",\"this_device\":";
  append_json_string(out, view.this_device);
  out += ",\"devices\":[";
  for (size_t i = 0; i < view.devices.size(); ++i) {
    // Comma before every row but the first: two rows give [{…},{…}], none gives [].
    if (i) out += ",";
    serialize_device_row(view.devices[i], out);
  }
  out += "]}";
  return out;
}

std::string pair_result_to_json(const PairResult& result) {
  // Keys come out in the listed order, device_id then person, as the tests' expected text shows.
  return to_json(JsonValue::object({{"device_id", result.device_id}, {"person", result.person}}));
}

std::string invite_result_to_json(const InviteResult& result) {
  return to_json(JsonValue::object({{"has_account", result.has_account},
                                    {"account_invite_code", result.account_invite_code},
                                    {"mail_sent", result.mail_sent}}));
}

}  // namespace tovara
