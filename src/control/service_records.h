// The records of the control service's storage settings and of its generic
// POST reply: SpaceConfig (GET /spaces/config), Cfg and the reply `R` of
// GET /config, and OkResp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

// One space's storage settings. `crypt_key` and `crypt_salt` are secrets:
// never logged, never handed to the page.
struct SpaceConfig {
  std::string r2_prefix;                        // required
  std::string crypt_key;                        // required
  std::optional<std::string> crypt_salt;        // optional, defaulted to absent
  std::string backend_kind = "r2";              // defaulted
  bool encrypted = false;                       // defaulted
  std::vector<std::string> folders;             // defaulted: empty
  std::optional<std::string> gdrive_folder_id;  // optional, defaulted to absent
  bool operator==(const SpaceConfig&) const = default;
};

// The account's storage configuration.
struct Cfg {
  std::optional<std::string> r2_conf;  // an rclone configuration text with an "[r2]" section
  bool operator==(const Cfg&) const = default;
};

// The reply of GET /config ("struct R").
struct ConfigReply {
  std::optional<Cfg> config;
  bool operator==(const ConfigReply&) const = default;
};

// The reply of the POST operations that report only success or refusal.
struct OkResp {
  bool ok = false;                   // required
  std::optional<std::string> error;  // optional, defaulted to absent
  bool operator==(const OkResp&) const = default;
};

Result<SpaceConfig> deserialize_space_config(std::string_view body);
Result<Cfg> deserialize_cfg(JsonReader& in);  // a nested Cfg at the reader
Result<ConfigReply> deserialize_config_reply(std::string_view body);
Result<OkResp> deserialize_ok_resp(std::string_view body);

}  // namespace tovara
