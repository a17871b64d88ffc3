/*
 * Decodes the control service's storage settings, the GET /config reply and the success-or-refusal
 * reply from JSON text. Each private reader lists its record's fields in order, with a presence
 * rule and a lambda that stores the value, and passes the list to JsonReader::read_record. The
 * public deserialize_ functions wrap a reader with read_json_text, which reads the whole body.
 * deserialize_cfg is public because read_config_reply reads a nested Cfg at the reader's position.
 */
#include "control/service_records.h"

namespace tovara {

namespace {

using P = Presence;

Result<SpaceConfig> read_space_config(JsonReader& in) {
  SpaceConfig c;
  // The list order is also the array form's element order. For example, ["p/s","k"] fills
  // r2_prefix and crypt_key, and the five later fields keep their member defaults.
  TRY(in.read_record(
      "SpaceConfig",
      {
          {"r2_prefix", P::kRequired, [&](JsonReader& r) { return r.read_string(c.r2_prefix); }},
          {"crypt_key", P::kRequired, [&](JsonReader& r) { return r.read_string(c.crypt_key); }},
          {"crypt_salt", P::kOptionalDefaulted, [&](JsonReader& r) { return r.read_optional_string(c.crypt_salt); }},
          {"backend_kind", P::kDefaulted, [&](JsonReader& r) { return r.read_string(c.backend_kind); }},
          {"encrypted", P::kDefaulted, [&](JsonReader& r) { return r.read_bool(c.encrypted); }},
          {"folders", P::kDefaulted,
           [&](JsonReader& r) -> Status {
             // The decoded list replaces the default empty folders.
             c.folders = TRY(deserialize_string_list(r));
             return ok_status();
           }},
          {"gdrive_folder_id", P::kOptionalDefaulted,
           [&](JsonReader& r) { return r.read_optional_string(c.gdrive_folder_id); }},
      }));
  return c;
}

Result<ConfigReply> read_config_reply(JsonReader& in) {
  ConfigReply reply;
  TRY(in.read_record("R", {
                              {"config", P::kOptionalDefaulted,
                               [&](JsonReader& r) -> Status {
                                 // An explicit null clears the config, so {"config":null} reads
                                 // like an absent key. Any other value must decode as a Cfg, so a
                                 // number fails with "expected struct Cfg".
                                 if (TRY(r.take_null())) {
                                   reply.config.reset();
                                   return ok_status();
                                 }
                                 reply.config = TRY(deserialize_cfg(r));
                                 return ok_status();
                               }},
                          }));
  return reply;
}

Result<OkResp> read_ok_resp(JsonReader& in) {
  OkResp o;
  // ok is required, so {} fails with missing field `ok`. An empty error string stays present
  // rather than becoming absent.
  TRY(in.read_record(
      "OkResp", {
                    {"ok", P::kRequired, [&](JsonReader& r) { return r.read_bool(o.ok); }},
                    {"error", P::kOptionalDefaulted, [&](JsonReader& r) { return r.read_optional_string(o.error); }},
                }));
  return o;
}

}  // namespace

Result<Cfg> deserialize_cfg(JsonReader& in) {
  Cfg c;
  TRY(in.read_record(
      "Cfg", {
                 {"r2_conf", P::kOptionalDefaulted, [&](JsonReader& r) { return r.read_optional_string(c.r2_conf); }},
             }));
  return c;
}

Result<SpaceConfig> deserialize_space_config(std::string_view body) {
  return read_json_text<SpaceConfig>(body, read_space_config);
}

Result<ConfigReply> deserialize_config_reply(std::string_view body) {
  return read_json_text<ConfigReply>(body, read_config_reply);
}

Result<OkResp> deserialize_ok_resp(std::string_view body) { return read_json_text<OkResp>(body, read_ok_resp); }

}  // namespace tovara
