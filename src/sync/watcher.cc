#include "sync/watcher.h"

#include <array>
#include <string_view>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "sync/edit_locks.h"

namespace tovara {

std::vector<std::filesystem::path> watch_roots(const std::vector<ActiveSpace>& spaces) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(spaces.size());
  for (const auto& s : spaces) roots.push_back(s.local);
  return roots;
}

bool is_ignored_path(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 6> kIgnored = {"/.secrets/", "/.git/", "/node_modules/",
                                                               "/target/",   "/dist/", "/.lumet-inspector/"};
  std::string text = utf8_lossy(path.string());
  for (char& c : text)
    if (c == '\\') c = '/';
  for (auto frag : kIgnored)
    if (text.find(frag) != std::string::npos) return true;
  return false;
}

bool handle_changed_paths(Engine& engine, const std::vector<std::filesystem::path>& paths) {
  bool counted = false;
  for (const auto& p : paths) {
    if (is_ignored_path(p)) continue;
    note_local_change(engine, p);
    counted = true;
  }
  if (counted) engine.dirty.store(true);
  return counted;
}

void watcher_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop, const FolderWatchFactory& make_watch,
                  WatchTimings timings) {
  while (!stop.stop_requested()) {
    const uint64_t armed = engine->generation.load();
    std::vector<std::filesystem::path> roots = watch_roots(engine->spaces.list());
    auto watch = make_watch();
    if (!watch.ok()) {
      log::error(log::kLib, "watcher init", {{"error", watch.error()}});
      if (stoppable_sleep(stop, timings.init_retry)) return;
      continue;
    }
    for (const auto& root : roots) {
      Status st = (*watch)->watch_recursive(root);
      if (!st.ok()) log::warn(log::kLib, "watch falhou", {{"p", root.string()}, {"error", st.error()}});
    }
    log::info(log::kLib, "watcher (re)armado", {{"roots", roots.size()}});

    for (;;) {
      if (stop.stop_requested()) return;
      WatchEvent ev = (*watch)->wait(timings.wait);
      if (ev.kind == WatchEvent::Kind::kClosed) break;
      if (ev.kind == WatchEvent::Kind::kChange) handle_changed_paths(*engine, ev.paths);
      if (engine->generation.load() != armed) break;
    }
    if (roots.empty() && stoppable_sleep(stop, timings.empty_pause)) return;
  }
}

}  // namespace tovara
