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

bool handle_changed_paths(Engine& engine, const WatchEvent& change) {
  bool counted = false;
  for (size_t i = 0; i < change.paths.size(); ++i) {
    const auto& p = change.paths[i];
    if (is_ignored_path(p)) continue;
    // A folder this program made read-only or writable again, the times
    // rclone set: no one edited it here.
    const bool attributes_only = i < change.attributes_only.size() && change.attributes_only[i];
    if (!attributes_only) note_local_change(engine, p);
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
    // A round that ends asks for what is queued to be read first (see
    // WatchDrain), from before the first folder is watched: a round that
    // ends while the folders are being watched waits for the first read.
    // The watch is let go of before it is dropped.
    WatchDrain& drain = engine->watch_drain;
    drain.armed([w = watch->get()] { w->wake(); });
    struct Disarm {
      WatchDrain& drain;
      ~Disarm() { drain.disarmed(); }
    } disarm{drain};
    for (const auto& root : roots) {
      Status st = (*watch)->watch_recursive(root);
      if (!st.ok()) log::warn(log::kLib, "watch falhou", {{"p", root.string()}, {"error", st.error()}});
    }
    log::info(log::kLib, "watcher (re)armado", {{"roots", roots.size()}});

    for (;;) {
      if (stop.stop_requested()) return;
      const uint64_t asked = drain.requested();
      WatchEvent ev = (*watch)->wait(drain.pending() ? std::chrono::milliseconds(0) : timings.wait);
      if (ev.kind == WatchEvent::Kind::kClosed) break;
      if (ev.kind == WatchEvent::Kind::kChange) handle_changed_paths(*engine, ev);
      // One read takes everything queued: what was queued when `asked` came
      // has been handled.
      drain.passed(asked);
      if (engine->generation.load() != armed) break;
    }
    if (roots.empty() && stoppable_sleep(stop, timings.empty_pause)) return;
  }
}

}  // namespace tovara
