// Test helper: an engine in a temporary data folder with spaces whose
// remote is a plain local folder (what a NAS space's remote is when the
// space is not encrypted), so real rclone runs on them without a network.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "sync/engine.h"

namespace tovara::synctest {

namespace fs = std::filesystem;

// Whether `pred` holds within `limit`, asked every 20 ms. The default bounds
// a wait for rounds of real rclone (a first round starts several), which a
// busy two-core machine can take well over 20 s to run.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, as sorted relative paths.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A baseline as bisync leaves it (both listings, one file), for runs that
// should find one without a first synchronisation.
inline void write_baseline(const fs::path& workdir) {
  const std::string listing =
      "# bisync listing v1 from 2026-12-16T21:43:20.617394038+0000\n"
      "-        2 - - 2026-12-16T21:43:29.896201372+0000 \"a.txt\"\n";
  write_text(workdir / "x.path1.lst", listing);
  write_text(workdir / "x.path2.lst", listing);
}

// A folder made read-only, or writable again, as the edit-lock step does it
// (with the read-only set's tool lock held).
inline Status deny_write(Engine& engine, const fs::path& folder) {
  MutexLock tools(engine.read_only.tool_mutex());
  return engine.read_only.deny_write(folder);
}
inline void remove_deny(Engine& engine, const fs::path& folder) {
  MutexLock tools(engine.read_only.tool_mutex());
  engine.read_only.remove_deny(folder);
}

struct LocalSpaces {
  test::TempDir tmp{"tovara-sync-"};
  std::shared_ptr<Engine> engine;

  explicit LocalSpaces(EngineParts parts = {}) {
    parts.app_dir = tmp.path() / "app";
    engine = std::make_shared<Engine>(std::move(parts));
    write_text(engine->gen_conf, "");
  }

  // A configured, activated space "id" with an empty local folder and no
  // remote folder yet.
  ActiveSpace space(const std::string& id) const {
    ActiveSpace s;
    s.id = id;
    s.name = "Espaço " + id;
    s.local = tmp.path() / ("local-" + id);
    s.remote = (tmp.path() / "nas" / id).string();
    s.backend_kind = "nas";
    s.nas_path = s.remote;
    s.workdir = space_workdir(*engine, id);
    s.filter_file = engine->app_dir / "filters" / (id + ".filter");
    s.activated = true;
    fs::create_directories(s.local);
    write_text(s.filter_file, "");  // everything in scope
    return s;
  }

  // Adds the space to the engine's configured spaces and gives it back.
  ActiveSpace add(const std::string& id) {
    ActiveSpace s = space(id);
    engine->spaces.add(s);
    return s;
  }
};

}  // namespace tovara::synctest
