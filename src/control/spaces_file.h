// spaces.json: this device's settings of each space (local folder, stored
// connection, subfolder, whether it syncs), in the configuration folder,
// plain text (not sealed), pretty-printed, entries in id order.
//
// Loading never fails: no folder, no file or content that does not decode
// gives the empty map. Every writer reads the file afresh, changes it and
// replaces it atomically. A writer never replaces a spaces.json that exists
// but cannot be read or decoded (that would wipe every entry in it): it
// fails with "gravar spaces.json: o arquivo existente não pôde ser lido e
// foi mantido" over the reason, and the file stays as it is.
#pragma once

#include <filesystem>
#include <string_view>

#include "control/local_records.h"
#include "control/local_store.h"
#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kSpacesFileName = "spaces.json";
inline constexpr std::string_view kSaveSpacesContext = "gravar spaces.json";
// The reason a writer keeps an existing file it cannot read.
inline constexpr std::string_view kUnreadableKept = "o arquivo existente não pôde ser lido e foi mantido";

// True for a state file with nothing but JSON white space in it: such a file
// holds no entries, so a writer may replace it like a missing one.
inline bool holds_no_json(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The settings of every space; the empty map on any failure (load_ never
// fails, read_ says why).
SpacePathsMap load_space_paths(const LocalStore& store);

// The settings of every space, or why the file that exists cannot be read
// or decoded (a missing or empty file, or no configuration folder, is the
// empty map). For callers that go on with the empty map but say so.
Result<SpacePathsMap> read_space_paths(const LocalStore& store);

// Replaces the file with the whole map. Errors: "APPDATA ausente",
// "gravar spaces.json" over the system's error, or the unreadable-file
// refusal above.
Status save_space_paths(const LocalStore& store, const SpacePathsMap& map);

// Sets the space's local folder, connection and subfolder (each trimmed),
// creating the entry (switched off) when missing; a blank local folder
// removes the entry instead. The other fields keep their values.
Status save_space_path(const LocalStore& store, std::string_view id, std::string_view local,
                       std::string_view connection_id, std::string_view subpath);

// Switches a space on or off; a space without an entry is left without one.
// The file is rewritten in either case.
Status set_space_activated(const LocalStore& store, std::string_view id, bool activated);

// Removes the space's entry (if any) and rewrites the file; leaving and
// deleting a space do this after the service consented.
Status remove_space_path(const LocalStore& store, std::string_view id);

}  // namespace tovara
