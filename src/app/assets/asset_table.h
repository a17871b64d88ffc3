// The page's files as the program carries them: one Brotli stream per file,
// keyed by absolute path ("/index.html", "/assets/index-….js"). The table
// of the program is generated from the web build's output when the program
// is built (tovara-pack-assets, pack_assets_main.cc beside this file); tests
// build small tables of their own.
#pragma once

#include <span>
#include <string_view>

namespace tovara {

struct AssetEntry {
  std::string_view key;     // "/" then the path, segments separated by "/"
  std::string_view brotli;  // one complete Brotli stream
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-…'" of each script, computed at build time; nothing uses them
  // while no content-security policy is set.
  std::span<const std::string_view> script_hashes;

  // The entry of exactly this key (case included), or null.
  const AssetEntry* find(std::string_view key) const {
    for (const AssetEntry& e : entries)
      if (e.key == key) return &e;
    return nullptr;
  }
};

// The table packed into the program.
const AssetTable& embedded_assets();

}  // namespace tovara
