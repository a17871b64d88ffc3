#include "sync/edit_locks.h"

#include <system_error>

#include "acl/readonly_file.h"
#include "lock/lock_client.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// Path components as the system separates them: "/" only, repeated
// separators counting as one.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool never_read_only(const std::string& name) {
  return name.starts_with(".") || name == "node_modules" || name == "target" || name == "dist";
}

// A lock the service lists but this device does not edit may still be this
// device's own: the program was killed while it held it, and the service
// keeps it until it expires. A claim tells (the service grants it only to
// its holder or when it is free); this device's lock is then released at
// once, and its folder never becomes read-only here.
bool held_here(const LockClient& client, const std::string& key) {
  auto claimed = client.claim(key);
  if (!claimed.ok() || claimed->has_value()) return false;
  (void)client.release(key);
  log::info(log::kSync, "lock deste dispositivo liberado", {{"key", key}});
  return true;
}

}  // namespace

std::optional<std::string> edit_key_for(const std::vector<ActiveSpace>& spaces, const fs::path& path) {
  const std::vector<std::string> parts = components(path.string());
  for (const auto& space : spaces) {
    const std::vector<std::string> root = components(space.local.string());
    if (root.size() > parts.size() || !std::equal(root.begin(), root.end(), parts.begin())) continue;
    // Only the first space that contains the path is considered.
    if (root.size() == parts.size()) return std::nullopt;
    return space.id + "::" + utf8_lossy(parts[root.size()]);
  }
  return std::nullopt;
}

void note_local_change(Engine& engine, const fs::path& path) {
  if (!engine.lock || engine.lock_retired.load() || engine.running.load()) return;
  std::optional<std::string> key = edit_key_for(engine.spaces.list(), path);
  if (!key) return;
  engine.edits.note(*key, std::chrono::steady_clock::now());
}

std::unordered_set<std::string> foreign_locks(const std::vector<LockInfo>& locks,
                                              const std::unordered_set<std::string>& edited) {
  std::unordered_set<std::string> out;
  for (const auto& l : locks)
    if (!edited.contains(l.product)) out.insert(l.product);
  return out;
}

std::vector<std::string> space_folders(const fs::path& local) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(local, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A link is skipped even when it leads to a folder: read-only entries
    // never follow links (the folder it leads to, maybe outside the space,
    // would stay writable while the set recorded it as read-only), and
    // rclone does not synchronise what a link leads to either.
    std::error_code dec;
    if (it->is_symlink(dec) || !it->is_directory(dec)) continue;
    std::string name = utf8_lossy(it->path().filename().string());
    if (never_read_only(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

void add_folder_entries(std::unordered_map<std::string, fs::path>& map, const ActiveSpace& space,
                        const std::vector<std::string>& names) {
  for (const auto& name : names) map[space.id + "::" + name] = space.local / name;
}

std::unordered_map<std::string, fs::path> folder_entries(const std::vector<ActiveSpace>& spaces) {
  std::unordered_map<std::string, fs::path> map;
  for (const auto& space : spaces) add_folder_entries(map, space, space_folders(space.local));
  return map;
}

void lock_tick(Engine& engine) { lock_tick_at(engine, std::chrono::steady_clock::now()); }

void lock_tick_at(Engine& engine, std::chrono::steady_clock::time_point now) {
  if (!engine.lock || engine.lock_retired.load()) return;
  // None starts once the quit released the locks (see LockSteps).
  if (!engine.lock_steps.begin()) return;
  struct StepEnd {
    LockSteps& steps;
    ~StepEnd() { steps.end(); }
  } step_end{engine.lock_steps};
  LockClient& client = *engine.lock;

  // The claims, releases and mode changes run on copies, with no lock of
  // the engine held: a status snapshot or the watcher never waits for them.
  // A change noted meanwhile is merged back: a released entry edited again
  // since it was copied stays recorded, and is claimed at the next step.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stale;
  for (const auto& [key, entry] : engine.edits.copy()) {
    auto age =
        now > entry.last ? std::chrono::duration_cast<std::chrono::seconds>(now - entry.last) : std::chrono::seconds(0);
    if (age >= kEditHold) {
      stale.emplace_back(key, entry.last);
      continue;
    }
    if (engine.lock_steps.quitting()) break;  // the quit releases them all
    auto claimed = client.claim(key);
    if (!claimed.ok()) log::warn(log::kSync, "claim falhou", {{"key", key}, {"error", claimed.error()}});
    else if (claimed->has_value()) log::warn(log::kSync, "editando sem lock", {{"key", key}, {"holder", **claimed}});
  }

  for (const auto& [key, seen] : stale) {
    (void)client.release(key);
    engine.edits.forget_unless_changed(key, seen);
  }
  std::unordered_set<std::string> edited;
  for (auto& key : engine.edits.keys()) edited.insert(std::move(key));

  auto status = client.status();
  // The service out of reach is said in the status record at once: this
  // step asks it every tick, the refresh that says it too once a minute.
  if (!status.ok()) {
    log::warn(log::kSync, "status lock", {{"error", status.error()}});
    std::string text = status.error().text();
    if (text.starts_with(kLockNetworkError))
      engine.status.set_service_problem("rede GET /status" + text.substr(kLockNetworkError.size()));
    return;
  }
  engine.status.set_service_problem(std::nullopt);
  std::unordered_set<std::string> foreign = foreign_locks(*status, edited);
  std::unordered_map<std::string, fs::path> folders = folder_entries(engine.spaces.list());
  // Only a folder about to become read-only is asked about, before the tool
  // lock is taken: the network never holds up a run's re-application.
  for (auto it = foreign.begin(); it != foreign.end();) {
    bool candidate = folders.contains(*it) && !engine.read_only.contains(*it);
    it = candidate && held_here(client, *it) ? foreign.erase(it) : std::next(it);
  }

  // The tool lock keeps the bisync runs' re-application out of the way;
  // the entries themselves are locked only while each one changes.
  ReadOnlySet& ro = engine.read_only;
  MutexLock tools(ro.tool_mutex());
  const auto before = ro.copy();
  for (const auto& key : foreign) {
    if (before.contains(key)) continue;
    auto f = folders.find(key);
    if (f == folders.end()) continue;
    if (!ro.deny_write(f->second).ok()) continue;  // tried again next step
    ro.add(key, f->second);
    log::info(log::kSync, "read-only (detido por outro)", {{"key", key}});
  }
  for (const auto& [key, path] : before) {
    if (foreign.contains(key)) continue;
    ro.remove_deny(path);
    log::info(log::kSync, "editável de novo", {{"key", key}});
    ro.erase(key);
  }
  save_readonly_set(engine.store, ro.copy());
}

void release_all_locks(Engine& engine) {
  if (!engine.lock) return;
  // A step under way may be about to claim one of these: it ends first (or
  // the wait gives up, the quit must not hang on a slow service), and none
  // starts after.
  (void)engine.lock_steps.quit(kQuitWaitsForLockStep);
  for (const auto& key : engine.edits.take_all()) (void)engine.lock->release(key);
}

}  // namespace tovara
