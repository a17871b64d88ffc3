/*
 * Recognises rclone bisync conflict copies by name and gathers the ones a space holds, either from
 * a working folder's listing or, when read_baseline reports none present, by walking the local
 * folder itself. Both gatherers filter with conflict_copy_of and return sorted paths relative to
 * the space.
 */
#include "sync/conflict_copies.h"

#include <system_error>

#include "platform/text.h"
#include "sync/baseline.h"

namespace tovara {
namespace {

constexpr std::string_view kConflictSuffix = ".conflict";

}  // namespace

std::optional<std::string> conflict_copy_of(std::string_view path) {
  // Counts trailing decimal digits: "a.txt.conflict12" gives 2, then "a.txt.conflict" loses its
  // suffix to leave "a.txt".
  size_t digits = 0;
  while (digits < path.size() && path[path.size() - 1 - digits] >= '0' && path[path.size() - 1 - digits] <= '9')
    ++digits;
  // A bare ".conflict" with no number is no copy.
  if (digits == 0) return std::nullopt;
  std::string_view rest = path.substr(0, path.size() - digits);
  if (!rest.ends_with(kConflictSuffix)) return std::nullopt;
  rest.remove_suffix(kConflictSuffix.size());
  // The copy's own name must keep something of the file's.
  if (rest.empty() || rest.back() == '/') return std::nullopt;
  return std::string(rest);
}

std::set<std::string> listed_conflict_copies(const std::filesystem::path& workdir) {
  std::set<std::string> out;
  for (const auto& entry : listing_entries(workdir, 1))
    if (!entry.folder && conflict_copy_of(entry.path)) out.insert(entry.path);
  return out;
}

std::set<std::string> conflict_copies_before_run(const std::filesystem::path& workdir,
                                                 const std::filesystem::path& local) {
  if (read_baseline(workdir).state == BaselineState::kPresent) return listed_conflict_copies(workdir);
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  // An error opening or advancing the walk ends it quietly; copies already found are still
  // returned.
  for (fs::recursive_directory_iterator it(local, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || !conflict_copy_of(it->path().filename().string())) continue;
    // Stored relative to local with "/" separators: local/a/doc.txt.conflict1 becomes
    // "a/doc.txt.conflict1".
    out.insert(utf8_lossy(it->path().lexically_relative(local).generic_string()));
  }
  return out;
}

}  // namespace tovara
