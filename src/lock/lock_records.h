// The replies of the edit-lock interface: OpResp (claim, release),
// StatusResp (status) and its LockInfo entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

// One held lock.
struct LockInfo {
  std::string product;      // required: the edit-lock key
  std::string holder;       // required
  uint64_t expires_at = 0;  // required; set by the service
  bool operator==(const LockInfo&) const = default;
};

// The reply of /status.
struct StatusResp {
  std::vector<LockInfo> locks;  // defaulted: empty (null is an error)
  bool operator==(const StatusResp&) const = default;
};

// The reply of /claim and /release.
struct OpResp {
  bool ok = false;                     // required
  std::optional<std::string> held_by;  // optional, defaulted to absent
  std::optional<std::string> reason;   // optional, defaulted to absent
  bool operator==(const OpResp&) const = default;
};

Result<LockInfo> read_lock_info(JsonReader& in);
Result<StatusResp> deserialize_status_resp(std::string_view body);
Result<OpResp> deserialize_op_resp(std::string_view body);

}  // namespace tovara
