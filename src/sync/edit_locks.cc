#include "sync/edit_locks.h"

#include <system_error>

#include "control/readonly_file.h"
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
  if (!engine.lock || engine.running.load()) return;
  std::optional<std::string> key;
  {
    std::lock_guard lock(engine.spaces_mu);
    key = edit_key_for(engine.spaces, path);
  }
  if (!key) return;
  std::lock_guard lock(engine.edits_mu);
  engine.edits[*key] = EditEntry{std::chrono::steady_clock::now()};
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
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec)) continue;  // a link to a folder counts as one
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
  if (!engine.lock) return;
  LockClient& client = *engine.lock;

  // Claims: the edits lock stays held across them, so the watcher's records
  // wait meanwhile instead of racing the decision.
  std::vector<std::string> stale;
  {
    std::lock_guard lock(engine.edits_mu);
    for (const auto& [key, entry] : engine.edits) {
      auto age = now > entry.last ? std::chrono::duration_cast<std::chrono::seconds>(now - entry.last)
                                  : std::chrono::seconds(0);
      if (age >= kEditHold) {
        stale.push_back(key);
        continue;
      }
      auto claimed = client.claim(key);
      if (!claimed.ok())
        log::warn(log::kSync, "claim falhou: " + claimed.error().text(), {{"key", key}});
      else if (claimed->has_value())
        log::warn(log::kSync, "editando sem lock", {{"key", key}, {"holder", **claimed}});
    }
  }

  for (const auto& key : stale) {
    (void)client.release(key);
    std::lock_guard lock(engine.edits_mu);
    engine.edits.erase(key);
  }

  std::unordered_set<std::string> edited;
  {
    std::lock_guard lock(engine.edits_mu);
    for (const auto& [key, entry] : engine.edits) edited.insert(key);
  }

  auto status = client.status();
  if (!status.ok()) {
    log::warn(log::kSync, "status lock: " + status.error().text());
    return;
  }
  std::unordered_set<std::string> foreign = foreign_locks(*status, edited);

  std::unordered_map<std::string, fs::path> folders;
  {
    std::lock_guard lock(engine.spaces_mu);
    folders = folder_entries(engine.spaces);
  }

  std::lock_guard lock(engine.read_only.mu);
  auto& ro = engine.read_only.entries;
  for (const auto& key : foreign) {
    if (ro.contains(key)) continue;
    auto f = folders.find(key);
    if (f == folders.end()) continue;
    if (!engine.acl->deny_write(f->second.string()).ok()) continue;  // tried again next step
    ro.emplace(key, f->second);
    log::info(log::kSync, "read-only (detido por outro)", {{"key", key}});
  }
  for (auto it = ro.begin(); it != ro.end();) {
    if (foreign.contains(it->first)) {
      ++it;
      continue;
    }
    engine.acl->remove_deny(it->second);
    log::info(log::kSync, "editável de novo", {{"key", it->first}});
    it = ro.erase(it);
  }
  save_readonly_set(ro);
}

void release_all_locks(Engine& engine) {
  if (!engine.lock) return;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(engine.edits_mu);
    for (const auto& [key, entry] : engine.edits) keys.push_back(key);
  }
  for (const auto& key : keys) (void)engine.lock->release(key);
  std::lock_guard lock(engine.edits_mu);
  engine.edits.clear();
}

}  // namespace tovara
