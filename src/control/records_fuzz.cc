// Fuzzes the readers of every control-service record and local file.
#include <cstdint>
#include <string_view>

#include "control/device_records.h"
#include "control/local_records.h"
#include "control/service_records.h"
#include "control/space_records.h"

// Every reader gets the same bytes and its result is dropped, so a finding is only a crash, a
// sanitizer report or the trap below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovara;
  // The bytes are viewed as text without a copy, and no terminator is needed because every reader
  // takes the view with its size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)deserialize_spaces_reply(text);
  (void)deserialize_invites_reply(text);
  (void)deserialize_devices_view(text);
  (void)deserialize_pair_reply(text);
  (void)deserialize_create_reply(text);
  (void)deserialize_invite_reply(text);
  (void)deserialize_invite_link_reply(text);
  (void)deserialize_revoke_reply(text);
  (void)deserialize_space_config(text);
  (void)deserialize_config_reply(text);
  (void)deserialize_ok_resp(text);
  (void)deserialize_connections_file(text);
  (void)deserialize_readonly_entries(text);
  // Only the spaces file is checked for a round trip: a map that decodes must serialize and decode
  // back to an equal map.
  if (auto m = deserialize_space_paths_file(text); m.ok()) {
    // What spaces.json holds is written back and read again unchanged.
    auto again = deserialize_space_paths_file(space_paths_file_to_json(*m));
    if (!again.ok() || *again != *m) __builtin_trap();
  }
  return 0;
}
