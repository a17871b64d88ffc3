// connections.json: the storage connections set up on this device (Google
// Drive authorisations, NAS roots), in the configuration folder, sealed at
// rest (0600), pretty-printed inside. Connections never leave the device;
// the page sees them without their tokens (ConnectionView).
//
// Loading never fails: no folder, no file, content that cannot be unsealed
// or does not decode gives the empty list. Every writer reads the file
// afresh and replaces it atomically. A writer never replaces a
// connections.json that exists but cannot be read or decoded (its Drive
// tokens would be lost): it fails with "gravar \"<path>\": o arquivo
// existente não pôde ser lido e foi mantido" over the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/local_records.h"
#include "control/local_store.h"
#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kConnectionsFileName = "connections.json";
inline constexpr std::string_view kDefaultDriveLabel = "Google Drive";
inline constexpr std::string_view kDefaultNasLabel = "NAS";

// load_connections and find_connection never fail: a file that cannot be
// read reads as no connections. read_connections and read_connection_by_id
// read the same, but say why the file could not be read.

// The stored connections in file order (the order of creation).
std::vector<Connection> load_connections(const LocalStore& store);

// Replaces the file with the list. Errors: "APPDATA ausente", "gravar
// \"<path>\"" over the cause, or the unreadable-file refusal above.
Status save_connections(const LocalStore& store, const std::vector<Connection>& list);

// Appends a new connection and saves: id "<kind>-<Unix time in ms>" (the
// next free number when a stored connection has that id already), label
// trimmed ("Google Drive" for the kind "gdrive", else "NAS", when blank),
// token and NAS root trimmed, the kind as given. Nothing else is checked.
Result<Connection> create_connection(const LocalStore& store, std::string_view kind, std::string_view label,
                                     std::string_view token, std::string_view nas_root);

// The first connection with this id; none when there is none.
std::optional<Connection> find_connection(const LocalStore& store, std::string_view id);

// The stored connections, or why the file that exists cannot be read,
// unsealed or decoded (a missing or empty file, or no configuration folder,
// is the empty list); and find_connection on that list, with the same
// error. For callers that go on with the empty list but say so.
Result<std::vector<Connection>> read_connections(const LocalStore& store);
Result<std::optional<Connection>> read_connection_by_id(const LocalStore& store, std::string_view id);

// Removes every connection with this id (none is no error) and saves.
Status delete_connection(const LocalStore& store, std::string_view id);

// The page's view of each connection, in the same order, without tokens.
std::vector<ConnectionView> connection_views(std::vector<Connection> list);

// Whole milliseconds since 1970-01-01 UTC (0 for a clock set before 1970),
// and the id a connection of this kind created at `now` gets.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);
std::string connection_id(std::string_view kind, std::chrono::system_clock::time_point now);
// "<kind>-<n>" with the first n from `millis` up that no connection in the
// list has.
std::string free_connection_id(const std::vector<Connection>& list, std::string_view kind, std::uint64_t millis);

}  // namespace tovara
