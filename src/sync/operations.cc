#include "sync/operations.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "acl/readonly_file.h"
#include "control/account_ops.h"
#include "control/connections_file.h"
#include "control/control_client.h"
#include "control/spaces_file.h"
#include "platform/atomic_file.h"
#include "platform/folder_paths.h"
#include "platform/log.h"
#include "platform/text.h"
#include "sync/bisync_run.h"
#include "sync/refresh.h"

namespace tovara {
namespace {

// The example of a full path names a folder after what was typed, else
// after the space, else after this.
constexpr std::string_view kExampleFolder = "Projetos";
// The example of a NAS root typed as a relative path.
constexpr std::string_view kNasExampleFolder = "NAS";

void drop_hold(Engine& engine, std::string_view id) { engine.held.drop(id); }

std::string space_name(Engine& engine, std::string_view id) {
  for (const auto& space : engine.status.spaces())
    if (space.id == id && !space.name.empty()) return space.name;
  return std::string(kExampleFolder);
}

// The settings of a space on this device as they are stored: the local
// folder resolved ("~" and absolute paths only), the subfolder kept inside
// its connection, and on a NAS an empty subfolder only when the connection's
// root was chosen on purpose — an empty field left by mistake would sync the
// space into the NAS's root among everything else there.
struct SpaceSettings {
  std::string local;
  std::string subpath;
};

// A folder as the file system sees it (links followed as far as they
// exist), for comparing two spaces' folders.
std::filesystem::path comparable(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(folder), ec);
  if (ec) p = std::filesystem::path(folder);
  p = p.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// Whether one folder is the other or lies inside it.
bool overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto inside = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  return inside(a, b) || inside(b, a);
}

// The name of a space set up here, as far as this device knows it: the
// status record's, the running space's, the one its working folder kept
// from its last run, else (a program just started, its first refresh not
// yet made) the service's, asked now. None when no one can say.
std::optional<std::string> known_space_name(Engine& engine, const std::string& id) {
  auto listed = [&]() -> std::optional<std::string> {
    for (const auto& space : engine.status.spaces())
      if (space.id == id && !space.name.empty()) return space.name;
    if (auto running = engine.spaces.find(id); running && !running->name.empty()) return running->name;
    return std::nullopt;
  };
  if (auto name = listed()) return name;
  if (auto kept = kept_space_name(engine, id)) return kept;
  (void)refresh_spaces(engine);
  return listed();
}

// The refusal of a folder that is, holds or lies inside another space's.
Error taken_by(Engine& engine, const std::string& what, const std::string& other_id, const std::string& other_folder) {
  if (auto name = known_space_name(engine, other_id)) return Error(what + " já pertence ao espaço " + *name);
  return Error(what + " já pertence a outro espaço (" + other_folder + ")");
}

// Two spaces never share files: a folder inside another space's folder
// here (or holding it) would send each file to both remotes.
Status check_folder_is_free(Engine& engine, std::string_view id, const std::string& local) {
  const std::filesystem::path mine = comparable(local);
  for (const auto& [other_id, other] : load_space_paths(engine.store)) {
    if (other_id == id || other.local.empty()) continue;
    if (!overlap(mine, comparable(other.local))) continue;
    return taken_by(engine, "a pasta " + local, other_id, other.local);
  }
  return ok_status();
}

// The folder a NAS connection and a subfolder inside it name, as the
// refresh forms a space's NAS folder; none when the root cannot be read as
// a folder of this computer or the subfolder would leave it.
std::optional<std::filesystem::path> nas_folder_of(const Connection& conn, const std::string& subpath) {
  if (conn.kind != kBackendNas || conn.nas_root.empty() || !stays_inside(subpath)) return std::nullopt;
  auto root = local_folder_of(conn.nas_root, kNasExampleFolder);
  if (!root.ok()) return std::nullopt;
  std::filesystem::path folder = *root;
  if (!subpath.empty()) folder /= subpath;
  return folder;
}

// The NAS folder of every space set up here but `except`, by space id.
std::vector<std::pair<std::string, std::filesystem::path>> nas_folders(const Engine& engine, std::string_view except) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  const std::vector<Connection> connections = load_connections(engine.store);
  for (const auto& [id, paths] : load_space_paths(engine.store)) {
    if (id == except || paths.local.empty() || paths.connection_id.empty()) continue;
    for (const auto& conn : connections)
      if (conn.id == paths.connection_id)
        if (auto folder = nas_folder_of(conn, paths.subpath)) out.emplace_back(id, std::move(*folder));
  }
  return out;
}

// Two spaces never share a NAS folder either: one inside another's (an
// encrypted space's data, say) or holding it would mix the two spaces'
// files there, and each space's runs would take the other's for its own.
// `holding` counts a folder that holds another space's: a space's folder
// may not, a connection's root does as a rule (its spaces are inside it).
Status check_nas_folder_is_free(Engine& engine, std::string_view id, const std::filesystem::path& folder,
                                bool holding) {
  const std::filesystem::path mine = comparable(folder.string());
  for (const auto& [other_id, other] : nas_folders(engine, id)) {
    const std::filesystem::path theirs = comparable(other.string());
    auto [t, m] = std::mismatch(theirs.begin(), theirs.end(), mine.begin(), mine.end());
    const bool inside = t == theirs.end();
    if (!inside && !(holding && overlap(mine, theirs))) continue;
    return taken_by(engine, "a pasta " + folder.string() + " do NAS", other_id, other.string());
  }
  return ok_status();
}

Result<SpaceSettings> checked_settings(Engine& engine, std::string_view id, std::string_view local,
                                       std::string_view connection_id, std::string_view subpath) {
  SpaceSettings out;
  out.local = TRY(local_folder_of(local, space_name(engine, id)));
  // No folder here: the entry goes, whatever else was sent.
  if (out.local.empty()) return out;
  Subfolder sub = TRY(subfolder_of(subpath));
  std::optional<Connection> conn;
  if (std::string conn_id = trimmed(connection_id); !conn_id.empty())
    conn = TRY(read_connection_by_id(engine.store, conn_id));
  if (sub.path.empty() && !sub.root_chosen && conn && conn->kind == kBackendNas)
    return Error(std::string(kChooseSubfolder));
  out.subpath = std::move(sub.path);
  TRY(check_folder_is_free(engine, id, out.local));
  if (conn)
    if (auto folder = nas_folder_of(*conn, out.subpath))
      TRY(check_nas_folder_is_free(engine, id, *folder, /*holding=*/true));
  return out;
}

// The folders made read-only for another device's edit lock become
// writable again, and none is recorded.
void lift_read_only(Engine& engine) {
  ReadOnlySet& ro = engine.read_only;
  {
    MutexLock tools(ro.tool_mutex());
    for (const auto& [key, path] : ro.copy()) {
      ro.remove_deny(path);
      ro.erase(key);
    }
  }
  save_readonly_set(engine.store, {});
}

// The account of this computer's pairing, beside its device token: the next
// pairing compares it, so that what was set up here for one account
// (its spaces' folders, its connections) never reaches another.
std::optional<std::string> paired_account(const LocalStore& store) {
  auto path = store.file(kAccountFileName);
  if (!path) return std::nullopt;
  auto read = read_file_if_exists(*path);
  if (!read.ok() || !read->has_value() || (*read)->empty()) return std::nullopt;
  return **read;
}

// The spaces' folders and the connections set up on this computer.
void forget_local_spaces(const LocalStore& store) {
  for (std::string_view name : {kSpacesFileName, kConnectionsFileName})
    if (auto path = store.file(name)) (void)remove_file(*path);
}

// A pairing kept no record of its account (it was made by an earlier
// version): the folders set up here are this account's when one of them is
// a space the account has. None (another person's, or none at all) and the
// connections, a Drive token among them, are no one's to keep.
bool any_space_of_this_account(Engine& engine) {
  std::optional<std::string> refusal;
  auto listed = engine.control->list_spaces(&refusal);
  if (!listed.ok() || refusal) return true;  // not known: kept as they are
  const auto stored = load_space_paths(engine.store);
  for (const SpaceMeta& meta : *listed)
    if (stored.contains(meta.id)) return true;
  return false;
}

void keep_paired_account(const LocalStore& store, const std::string& person) {
  auto path = store.file(kAccountFileName);
  if (!path) return;
  std::error_code ec;
  if (person.empty()) {
    std::filesystem::remove(*path, ec);
    return;
  }
  if (!create_dirs(path->parent_path()).ok()) return;
  if (Status written = write_file_atomic(*path, person, kSecretFileMode); !written.ok())
    log::warn(log::kSync, "conta do pareamento não gravada", {{"error", written.error()}});
}

// Everything the engine holds of the pairing that ended goes, as in a
// process that starts now: spaces and their settings, holds, failures,
// conflict copies, the refusal, the last round, the edited and read-only
// entries, the edit-lock client of the old token, and rclone.gen.conf with
// the old spaces' remotes. The next refresh builds them for the pairing
// there is now.
void start_afresh(Engine& engine) REQUIRES(engine.refresh_mu) {
  engine.spaces.replace({});
  engine.configs.clear();
  engine.obscured.forget();
  engine.held.clear();
  engine.failures.clear_all();
  engine.conflicts.clear();
  engine.idle.forget();
  engine.lock_retired.store(true);
  (void)engine.edits.take_all();
  lift_read_only(engine);
  std::error_code ec;
  std::filesystem::remove(engine.gen_conf, ec);
  engine.device_refused.store(false);
  engine.status.start_afresh(engine.device_token().has_value());
  engine.generation.fetch_add(1);
}

}  // namespace

std::vector<SpaceStatus> list_spaces(Engine& engine) {
  (void)refresh_spaces(engine);
  return engine.status.spaces();
}

Result<SpaceMeta> create_space(Engine& engine, std::string_view name, std::string_view kind,
                               const std::vector<std::string>& folders, std::string_view backend_kind, bool encrypted,
                               std::string_view gdrive_folder_id) {
  if (!engine.control) return Error(std::string(kControlUnavailable));
  SpaceMeta meta = TRY(engine.control->create_space(name, kind, folders, backend_kind, encrypted, gdrive_folder_id));
  // The space exists at the service now: answering with the refresh's error
  // would make the page create it a second time. The next step (its folder
  // settings) meets the same fault and reports it.
  if (auto refreshed = refresh_spaces(engine); !refreshed.ok()) {
    log::warn(log::kSync, "espaço criado; refresh falhou", {{"space", meta.id}, {"error", refreshed.error()}});
  }
  return meta;
}

Status leave_space(Engine& engine, std::string_view id) {
  if (!engine.control) return Error(std::string(kControlUnavailable));
  TRY(engine.control->leave_space(id));
  drop_hold(engine, id);
  // Nothing of the space is left to sync here: its settings go too (its
  // files stay), or the space would show as removed at the service.
  TRY(remove_space_path(engine.store, id));
  return refresh_spaces(engine);
}

Status delete_space(Engine& engine, std::string_view id) {
  if (!engine.control) return Error(std::string(kControlUnavailable));
  TRY(engine.control->delete_space(id));
  drop_hold(engine, id);
  TRY(remove_space_path(engine.store, id));
  return refresh_spaces(engine);
}

Status accept_space(Engine& engine, std::string_view id) {
  if (!engine.control) return Error(std::string(kControlUnavailable));
  TRY(engine.control->accept_space(id));
  return refresh_spaces(engine);
}

Status set_space_active(Engine& engine, std::string_view id, bool active) {
  TRY(set_space_activated(engine.store, id, active));
  if (!active) drop_hold(engine, id);
  return refresh_spaces(engine);
}

Status set_space_path(Engine& engine, std::string_view id, std::string_view local, std::string_view connection_id,
                      std::string_view subpath) {
  SpaceSettings settings = TRY(checked_settings(engine, id, local, connection_id, subpath));
  TRY(save_space_path(engine.store, id, settings.local, connection_id, settings.subpath));
  TRY(refresh_spaces(engine));
  // The next tick runs a round with the new settings.
  engine.dirty.store(true);
  return ok_status();
}

Result<Connection> add_connection(Engine& engine, std::string_view kind, std::string_view label, std::string_view token,
                                  std::string_view nas_root) {
  // A NAS root is a folder of this computer (a mounted share included).
  std::string root = kind == kBackendNas ? TRY(local_folder_of(nas_root, kNasExampleFolder)) : std::string(nas_root);
  // A root inside another space's NAS folder (picked among that space's
  // files, its encrypted data say) would put every space of the connection
  // among them.
  if (kind == kBackendNas) TRY(check_nas_folder_is_free(engine, "", root, /*holding=*/false));
  Connection made = TRY(create_connection(engine.store, kind, label, token, root));
  // The connection is stored; a space that waited for it is picked up by
  // this refresh or the next, so its failure is not the caller's.
  (void)refresh_spaces(engine);
  return made;
}

Status remove_connection(Engine& engine, std::string_view id) {
  TRY(delete_connection(engine.store, id));
  return refresh_spaces(engine);
}

Result<PairResult> pair_device(Engine& engine, std::string_view signin_token, std::string_view device_name) {
  if (!engine.control) return Error(std::string(kControlUnavailable));
  const std::optional<std::string> before = paired_account(engine.store);
  // Unpairing empties the lists, so with no token there was no pairing
  // whose folders could be another person's.
  const bool paired_before = engine.device_token && engine.device_token().has_value();
  PairResult paired = TRY(engine.control->pair_device(signin_token, device_name));
  {
    MutexLock serial(engine.refresh_mu);
    // Another account's folders and connections stay with that account:
    // the same account pairing again (after its computer was revoked)
    // finds its own as it left them.
    const bool someone_elses = before ? *before != paired.person : paired_before && !any_space_of_this_account(engine);
    if (someone_elses) forget_local_spaces(engine.store);
    keep_paired_account(engine.store, paired.person);
    start_afresh(engine);
  }
  (void)refresh_spaces(engine);
  return paired;
}

Status unpair(Engine& engine) {
  // Taken first (the lock order), and held to the end: a refresh already
  // under way finishes before the lists are emptied, and the next one
  // finds no device token, so nothing fills them again.
  MutexLock serial(engine.refresh_mu);
  wipe_local_pairing(engine.store);
  keep_paired_account(engine.store, "");
  start_afresh(engine);
  return ok_status();
}

}  // namespace tovara
