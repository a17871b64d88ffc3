#include "control/spaces_file.h"

#include "platform/atomic_file.h"
#include "platform/text.h"

namespace tovara {

namespace {

std::filesystem::path spaces_path(const std::filesystem::path& dir) { return dir / kSpacesFileName; }

// The map as it stands on disk: a missing file is the empty map, a file that
// exists but cannot be read or decoded is an error.
Result<SpacePathsMap> read_in(const std::filesystem::path& dir) {
  auto bytes = read_file_if_exists(spaces_path(dir));
  if (!bytes.ok()) {
    // Nothing there after all (a missing folder on the way): a write that
    // follows reports what is wrong.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(spaces_path(dir), ec))) return SpacePathsMap{};
    return std::move(bytes).error();
  }
  // An empty file holds nothing to lose: it is replaced like a missing one.
  if (!bytes->has_value() || holds_no_json(**bytes)) return SpacePathsMap{};
  return deserialize_space_paths_file(**bytes);
}

// For a change: a file that cannot be read is never replaced.
Result<SpacePathsMap> load_for_change(const std::filesystem::path& dir) {
  return read_in(dir).context(std::string(kUnreadableKept)).context(std::string(kSaveSpacesContext));
}

Status write_map(const std::filesystem::path& dir, const SpacePathsMap& map) {
  // Not a secret: the file keeps the permission bits it has.
  return write_file_atomic(spaces_path(dir), space_paths_file_to_json(map)).context(std::string(kSaveSpacesContext));
}

// A whole read, change and write of the file.
template <class F>
Status change(const LocalStore& store, F&& edit) {
  auto dir = TRY(store.dir());
  auto map = TRY(load_for_change(dir));
  edit(map);
  return write_map(dir, map);
}

}  // namespace

SpacePathsMap load_space_paths(const LocalStore& store) {
  auto path = store.file(kSpacesFileName);
  if (!path) return {};
  auto bytes = read_file(*path);
  if (!bytes) return {};
  auto map = deserialize_space_paths_file(*bytes);
  if (!map) return {};
  return std::move(map).value();
}

Result<SpacePathsMap> read_space_paths(const LocalStore& store) {
  auto path = store.file(kSpacesFileName);
  if (!path) return SpacePathsMap{};
  return read_in(path->parent_path()).context(std::string(kSpacesFileName));
}

Status save_space_paths(const LocalStore& store, const SpacePathsMap& map) {
  auto dir = TRY(store.dir());
  TRY(load_for_change(dir));
  return write_map(dir, map);
}

Status save_space_path(const LocalStore& store, std::string_view id, std::string_view local,
                       std::string_view connection_id, std::string_view subpath) {
  return change(store, [&](SpacePathsMap& map) {
    std::string_view folder = trim_white_space(local);
    if (folder.empty()) {
      map.erase(std::string(id));
      return;
    }
    SpacePaths& entry = map[std::string(id)];
    entry.local = std::string(folder);
    entry.connection_id = trimmed(connection_id);
    entry.subpath = trimmed(subpath);
  });
}

Status set_space_activated(const LocalStore& store, std::string_view id, bool activated) {
  return change(store, [&](SpacePathsMap& map) {
    auto it = map.find(std::string(id));
    if (it != map.end()) it->second.activated = activated;
  });
}

Status remove_space_path(const LocalStore& store, std::string_view id) {
  return change(store, [&](SpacePathsMap& map) { map.erase(std::string(id)); });
}

}  // namespace tovara
