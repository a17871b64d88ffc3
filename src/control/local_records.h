// The records of the local state files and their JSON forms: SpacePaths
// (an entry of spaces.json, read through PathsCompat), Connection (an entry
// of connections.json) with its page view ConnectionView, and the map of
// readonly.json. Reading and writing the files themselves belongs to the
// local store; these functions only turn bytes into records and back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

// The settings of one space on this device.
struct SpacePaths {
  std::string local;          // required
  std::string connection_id;  // defaulted: ""
  std::string subpath;        // defaulted: ""
  bool activated = false;     // defaulted
  std::string remote_path;    // defaulted: "" (kept and written back unchanged)
  std::string gdrive_token;   // defaulted: "" (kept and written back unchanged)
  bool operator==(const SpacePaths&) const = default;
};

// spaces.json in memory: space id to settings, ids in byte order.
using SpacePathsMap = std::map<std::string, SpacePaths>;

// One entry's record in either form ("struct SpacePaths"); the whole file
// is spaces_file.h's.
Result<SpacePaths> read_space_paths_record(JsonReader& in);
// PathsCompat: a SpacePaths record, or else the older form, a bare string
// holding the local folder (taken as stored, the rest at defaults). Any
// other value fails with "data did not match any variant of untagged enum
// PathsCompat".
Result<SpacePaths> read_paths_compat(JsonReader& in);

// The whole content of spaces.json: one object of id to PathsCompat; a
// repeated id keeps the later entry.
Result<SpacePathsMap> deserialize_space_paths_file(std::string_view bytes);
// spaces.json as written: pretty, every entry with all six keys; "{}" when
// empty.
std::string space_paths_file_to_json(const SpacePathsMap& map);
JsonValue space_paths_to_value(const SpacePaths& paths);

// One stored connection. `gdrive_token` is a secret.
struct Connection {
  std::string id;            // required
  std::string kind;          // required
  std::string label;         // required
  std::string gdrive_token;  // defaulted: ""
  std::string nas_root;      // defaulted: ""
  bool operator==(const Connection&) const = default;
};

Result<Connection> read_connection(JsonReader& in);  // "struct Connection"
// The whole (unprotected) content of connections.json: one array of
// Connection.
Result<std::vector<Connection>> deserialize_connections_file(std::string_view text);
// connections.json as written before protection: pretty; "[]" when empty.
std::string connections_file_to_json(const std::vector<Connection>& list);
JsonValue connection_to_value(const Connection& c);

// A connection as the page sees it: no token; `detail` is the NAS root.
struct ConnectionView {
  std::string id;
  std::string kind;
  std::string label;
  std::string detail;
  bool operator==(const ConnectionView&) const = default;
};

ConnectionView connection_view_of(const Connection& c);
// Compact: the reply of adding a connection, and of listing them.
std::string connection_view_to_json(const ConnectionView& view);
std::string connection_views_to_json(const std::vector<ConnectionView>& views);

// readonly.json: edit-lock key to the folder's path text. The written form
// is compact with the entries in the order given ("{}" when empty); callers
// turn paths into text with invalid parts replaced (utf8_lossy).
std::string readonly_entries_to_json(const std::vector<std::pair<std::string, std::string>>& entries);
// One object whose values are all strings; a repeated key keeps the later
// value. Anything else fails.
Result<std::map<std::string, std::string>> deserialize_readonly_entries(std::string_view bytes);

}  // namespace tovara
