/*
 * Decodes the edit-lock service's JSON replies into OpResp, StatusResp and LockInfo. Each reader
 * lists its fields, their presence rule and a callback that fills the struct, and
 * JsonReader::read_record drives them. As the tests show, the same rules hold for an object and
 * for a positional array. The public deserialize functions hand the whole text to read_json_text
 * with the matching reader.
 */
#include "lock/lock_records.h"

namespace tovara {

namespace {

using P = Presence;

Result<StatusResp> read_status_resp(JsonReader& in) {
  StatusResp s;
  TRY(in.read_record("StatusResp", {
                                       {"locks", P::kDefaulted,
                                        [&](JsonReader& r) {
                                          // Each list element is decoded as a full LockInfo, so
                                          // one bad entry fails the whole reply.
                                          return read_list(r, s.locks, [](JsonReader& e, LockInfo& l) -> Status {
                                            l = TRY(read_lock_info(e));
                                            return ok_status();
                                          });
                                        }},
                                   }));
  return s;
}

Result<OpResp> read_op_resp(JsonReader& in) {
  OpResp o;
  // Only ok is required; held_by and reason stay absent when missing, and fields not listed, such
  // as error, are passed over.
  TRY(in.read_record(
      "OpResp",
      {
          {"ok", P::kRequired, [&](JsonReader& r) { return r.read_bool(o.ok); }},
          {"held_by", P::kOptionalDefaulted, [&](JsonReader& r) { return r.read_optional_string(o.held_by); }},
          {"reason", P::kOptionalDefaulted, [&](JsonReader& r) { return r.read_optional_string(o.reason); }},
      }));
  return o;
}

}  // namespace

Result<LockInfo> read_lock_info(JsonReader& in) {
  LockInfo l;
  // All three fields are required; expires_at must be an unsigned 64-bit integer, so negative and
  // fractional values are rejected.
  TRY(in.read_record("LockInfo",
                     {
                         {"product", P::kRequired, [&](JsonReader& r) { return r.read_string(l.product); }},
                         {"holder", P::kRequired, [&](JsonReader& r) { return r.read_string(l.holder); }},
                         {"expires_at", P::kRequired, [&](JsonReader& r) { return r.read_u64(l.expires_at); }},
                     }));
  return l;
}

Result<StatusResp> deserialize_status_resp(std::string_view body) {
  return read_json_text<StatusResp>(body, read_status_resp);
}

Result<OpResp> deserialize_op_resp(std::string_view body) { return read_json_text<OpResp>(body, read_op_resp); }

}  // namespace tovara
