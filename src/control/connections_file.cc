/*
 * Keeps the device's storage connections in a sealed connections.json inside the store's
 * configuration folder. read_in separates a missing or empty file (the empty list) from one that
 * exists but cannot be read, unsealed or decoded (an error). Every change goes through change:
 * find the folder, reread the list, apply the edit, then write the whole list back sealed. Because
 * of that order, an unreadable file stops a write before anything is replaced. load_connections
 * and find_connection turn every error into the empty list; read_connections and
 * read_connection_by_id pass the error on.
 */
#include "control/connections_file.h"

#include "control/space_records.h"  // kBackendGdrive
#include "control/spaces_file.h"    // kUnreadableKept
#include "platform/atomic_file.h"
#include "platform/seal.h"
#include "platform/text.h"

namespace tovara {

namespace {

// Used when the file holds content but read_protected_file gives nothing back, since that call
// reports no reason of its own.
inline constexpr std::string_view kUnsealFailed =
    "o conteúdo protegido não pôde ser aberto (outra chave, outro usuário ou arquivo danificado)";

std::filesystem::path connections_path(const std::filesystem::path& dir) { return dir / kConnectionsFileName; }

// The list as it stands on disk: a missing file is the empty list; one that
// exists but cannot be read, unsealed or decoded is an error.
Result<std::vector<Connection>> read_in(const std::filesystem::path& dir) {
  std::filesystem::path path = connections_path(dir);
  auto bytes = read_file_if_exists(path);
  if (!bytes.ok()) {
    std::error_code ec;
    // When the read fails, a path where nothing exists still reads as the empty list;
    // symlink_status does not follow links, so a dangling link counts as existing. Anything that
    // does exist returns the read error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<Connection>{};
    return std::move(bytes).error();
  }
  // An empty file holds nothing to lose: it is replaced like a missing one.
  if (!bytes->has_value() || holds_no_json(**bytes)) return std::vector<Connection>{};
  // The file is read a second time through read_protected_file, which opens sealed content; the
  // tests show it also accepts an older plain-text file.
  auto text = read_protected_file(path);
  if (!text) return Error(std::string(kUnsealFailed));
  return deserialize_connections_file(*text);
}

// For a change: a file that cannot be read is never replaced (with the
// Drive tokens inside).
Result<std::vector<Connection>> load_for_change(const std::filesystem::path& dir) {
  // Contexts stack outward: the read reason, then kUnreadableKept, then "gravar \"<path>\""
  // outermost. This is the order the tests read from chain(), with index 0 the outermost.
  return read_in(dir).context(std::string(kUnreadableKept)).context("gravar " + quoted_path(connections_path(dir)));
}

Status write_list(const std::filesystem::path& dir, const std::vector<Connection>& list) {
  // Sealed, 0600, replaced atomically.
  return write_protected_file(connections_path(dir), connections_file_to_json(list));
}

template <class F>
Status change(const LocalStore& store, F&& edit) {
  // With no configuration folder this fails with the store's error before anything is read.
  auto dir = TRY(store.dir());
  // Reading first both supplies the current list to edit and blocks the write when the file is
  // unreadable; in that case the edit never runs.
  auto list = TRY(load_for_change(dir));
  TRY(edit(list));
  return write_list(dir, list);
}

}  // namespace

std::vector<Connection> load_connections(const LocalStore& store) {
  auto path = store.file(kConnectionsFileName);
  if (!path) return {};
  auto text = read_protected_file(*path);
  if (!text) return {};
  auto list = deserialize_connections_file(*text);
  if (!list) return {};
  return std::move(list).value();
}

// The current content is read only so that an unreadable file is not replaced; the list read is
// discarded and the given list is written.
Status save_connections(const LocalStore& store, const std::vector<Connection>& list) {
  auto dir = TRY(store.dir());
  TRY(load_for_change(dir));
  return write_list(dir, list);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A time before 1970 is clamped to 0 so it cannot wrap to a huge unsigned number, and
  // sub-millisecond parts are truncated: 1700000000123 ms plus 999 µs gives 1700000000123.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string connection_id(std::string_view kind, std::chrono::system_clock::time_point now) {
  return std::string(kind) + "-" + std::to_string(unix_millis(now));
}

Result<Connection> create_connection(const LocalStore& store, std::string_view kind, std::string_view label,
                                     std::string_view token, std::string_view nas_root) {
  Connection c;
  c.kind = std::string(kind);
  c.label = trimmed(label);
  // The default label depends on the exact kind: only "gdrive" gets "Google Drive", while "GDrive"
  // or " gdrive " gets "NAS". The kind itself is stored untrimmed.
  if (c.label.empty()) c.label = std::string(kind == kBackendGdrive ? kDefaultDriveLabel : kDefaultNasLabel);
  c.gdrive_token = trimmed(token);
  c.nas_root = trimmed(nas_root);
  // The clock is read once, outside the edit. The id is chosen inside the edit, against the list
  // just reread, so it cannot clash with any stored id.
  const std::uint64_t now = unix_millis(std::chrono::system_clock::now());
  TRY(change(store, [&](std::vector<Connection>& list) -> Status {
    c.id = free_connection_id(list, kind, now);
    list.push_back(c);
    return ok_status();
  }));
  // c got its id inside the lambda, so the returned copy equals the entry that was written.
  return c;
}

std::string free_connection_id(const std::vector<Connection>& list, std::string_view kind, std::uint64_t millis) {
  // Two connections made within one millisecond must not share an id:
  // removing one by id would remove both.
  for (;; ++millis) {
    // Each candidate scans the whole list. For example, with nas-5 and nas-6 stored, starting at 5
    // tries nas-5 and nas-6, then returns nas-7. Ids of another kind never block a candidate,
    // because the prefix differs.
    std::string id = std::string(kind) + "-" + std::to_string(millis);
    bool taken = false;
    for (const auto& c : list)
      if (c.id == id) taken = true;
    if (!taken) return id;
  }
}

// Built on load_connections, so an unreadable file gives none, the same as an absent id.
std::optional<Connection> find_connection(const LocalStore& store, std::string_view id) {
  for (auto& c : load_connections(store))
    if (c.id == id) return std::move(c);
  return std::nullopt;
}

Result<std::vector<Connection>> read_connections(const LocalStore& store) {
  auto path = store.file(kConnectionsFileName);
  // With no path for the file (no configuration folder) the result is the empty list, not an
  // error. Otherwise read_in gets the file's parent, so it reads this same file, and any error
  // gets "connections.json" as its outermost context.
  if (!path) return std::vector<Connection>{};
  return read_in(path->parent_path()).context(std::string(kConnectionsFileName));
}

Result<std::optional<Connection>> read_connection_by_id(const LocalStore& store, std::string_view id) {
  auto list = TRY(read_connections(store));
  for (auto& c : list)
    if (c.id == id) return std::optional<Connection>(std::move(c));
  return std::optional<Connection>();
}

Status delete_connection(const LocalStore& store, std::string_view id) {
  return change(store, [&](std::vector<Connection>& list) -> Status {
    // Removes every match. The file is rewritten even when nothing matched.
    std::erase_if(list, [&](const Connection& c) { return c.id == id; });
    return ok_status();
  });
}

std::vector<ConnectionView> connection_views(std::vector<Connection> list) {
  std::vector<ConnectionView> views;
  views.reserve(list.size());
  // connection_view_of builds each view from its entry, so the output keeps the input order.
  for (const auto& c : list) views.push_back(connection_view_of(c));
  return views;
}

}  // namespace tovara
