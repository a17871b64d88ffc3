/*
 * Before a re-baseline, this code finds the files that differ on the two sides of a space and
 * keeps the copy that would lose as a conflict copy. keep_losing_copies runs check (cryptcheck for
 * an encrypted remote), and differing_paths takes the "* " lines of its combined report. It writes
 * those paths to a list in the workdir, reads each side's modification times with lsjson, and
 * parses them with parse_rfc3339_ns. Then, for each file, it either renames the local copy aside
 * or brings the remote copy down beside it and uploads the local one. Every rclone command goes
 * through engine.runner.
 */
#include "sync/rebaseline.h"

#include <time.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "control/space_records.h"  // kBackendNas
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/text.h"
#include "rclone/rclone_output.h"
#include "rclone/rclone_runner.h"
#include "sync/folder_walk.h"
#include "sync/remote_names.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCompareContext = "comparar os lados antes da nova linha de base";
constexpr const char* kFilesList = "rebaseline.files";

// Reads exactly `n` decimal digits starting at `at`; out of range or any non-digit gives nothing,
// e.g. "2026" at 0 with 4 gives 2026.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A path of the remote: the remote's text, then the relative path.
std::string remote_path(const std::string& remote, const std::string& rel) {
  // A remote ending in ":" or "/" takes the path directly: "r:" gives "r:a.txt", while "r:dir"
  // gives "r:dir/a.txt".
  if (remote.empty() || remote.back() == ':' || remote.back() == '/') return remote + rel;
  return remote + "/" + rel;
}

// Modification times of the listed files of one side, by relative path.
Result<std::map<std::string, int64_t>> mod_times(const std::string& rclone, const std::string& root,
                                                 const fs::path& list, const Engine& engine) {
  // --files-from-raw limits the listing to the differing paths in the list file, read one per
  // line.
  auto out = engine.runner->run(rclone, {"lsjson", root, "-R", "--files-only", "--files-from-raw", list.string()});
  if (!out.ok()) return std::move(out).error().context("rclone lsjson");
  if (!out->status.success())
    return Error("rclone lsjson " + root + ": " +
                 rclone_failure_text(out->status, last_lines(strip_escapes(out->err), 1)));
  JsonValue doc = TRY_CTX(parse_json(out->out), "rclone lsjson");
  std::map<std::string, int64_t> times;
  // A reply that is not an array gives an empty map; the paths it lacks are later skipped with no
  // copy kept.
  if (!doc.is_array()) return times;
  for (const JsonValue& item : doc.as_array()) {
    auto path = item.get_string("Path");
    auto time = item.get_string("ModTime");
    if (!path || !time) continue;
    // Entries without Path or ModTime, or with a time in another form, are left out of the map.
    if (auto ns = parse_rfc3339_ns(*time)) times[*path] = *ns;
  }
  return times;
}

// The first "{path}.conflict{N}" free on this computer.
std::string free_conflict_name(const fs::path& local, const std::string& rel) {
  // Counts up from 1 until a name is free: with "a.txt.conflict1" present, "a.txt.conflict2" is
  // returned. When exists reports an error, that name is passed over too.
  for (int n = 1;; ++n) {
    std::string name = rel + ".conflict" + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(local / name, ec) && !ec) return name;
  }
}

Status rclone_copyto(const std::string& rclone, const Engine& engine, const std::string& from, const std::string& to) {
  auto out = engine.runner->run(rclone, {"copyto", from, to});
  if (!out.ok()) return std::move(out).error().context("rclone copyto");
  if (!out->status.success())
    return Error("rclone copyto " + from + " " + to + ": " +
                 rclone_failure_text(out->status, last_lines(strip_escapes(out->err), 1)));
  return ok_status();
}

// With no file on one side, no copy can lose: the comparison, which reads
// every file on both sides (and for an encrypted remote encrypts every
// local one), is not made. Known here for the local folder and a NAS
// folder; another remote is only known to rclone.
bool one_side_empty(const ActiveSpace& space) {
  // Only an answer equal to false counts as empty; the NAS side is looked at only for a NAS space
  // with a path set.
  if (holds_files(space.local) == false) return true;
  return space.backend_kind == kBackendNas && !space.nas_path.empty() && holds_files(space.nas_path) == false;
}

}  // namespace

std::vector<std::string> differing_paths(std::string_view combined_report) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(combined_report))
    if (line.size() > 2 && line.starts_with("* ")) out.emplace_back(line.substr(2));
  return out;
}

std::optional<int64_t> parse_rfc3339_ns(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto year = digits(s, 0, 4), mon = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), min = digits(s, 14, 2), sec = digits(s, 17, 2);
  // Every fixed position is checked, and at least one character must follow the seconds, since a
  // zone is required.
  if (!year || !mon || !day || !hour || !min || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut to nanoseconds, not
      // rounded.
      if (n < 9) frac = frac * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    while (n++ < 9) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    // The offset must be "HH:MM" with its colon; "+0300" is refused.
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text such as "Zx" is refused.
  if (i != s.size()) return std::nullopt;
  struct tm t {};
  t.tm_year = *year - 1900;
  t.tm_mon = *mon - 1;
  t.tm_mday = *day;
  t.tm_hour = *hour;
  t.tm_min = *min;
  t.tm_sec = *sec;
  // timegm reads the fields as UTC, and subtracting the offset gives UTC: "18:48:22-03:00" has
  // offset -10800, and subtracting it gives 21:48:22Z.
  int64_t secs = static_cast<int64_t>(timegm(&t)) - offset;
  return secs * 1'000'000'000 + frac;
}

Result<std::vector<std::string>> keep_losing_copies(Engine& engine, const std::string& rclone,
                                                    const ActiveSpace& space) {
  if (one_side_empty(space)) return std::vector<std::string>{};
  const std::string local = space.local.string();
  // Only the report on standard output is read. The exit status is not, since check also exits
  // with failure when files differ.
  auto check = engine.runner->run(rclone, {is_crypt_remote(space.remote) ? "cryptcheck" : "check", local, space.remote,
                                           "--filter-from", space.filter_file.string(), "--combined", "-"});
  if (!check.ok()) return std::move(check).error().context(kCompareContext);
  std::vector<std::string> differ = differing_paths(check->out);
  if (differ.empty()) return std::vector<std::string>{};

  const fs::path list = space.workdir / kFilesList;
  std::string body;
  for (const auto& p : differ) body += p + "\n";
  TRY_CTX(write_file_atomic(list, body), kCompareContext);
  auto here = mod_times(rclone, local, list, engine);
  auto there = mod_times(rclone, space.remote, list, engine);
  std::error_code ec;
  // The list is removed after both listings whatever they returned, before their errors are
  // reported.
  fs::remove(list, ec);
  if (!here.ok()) return std::move(here).error().context(kCompareContext);
  if (!there.ok()) return std::move(there).error().context(kCompareContext);

  std::vector<std::string> lines;
  for (const auto& rel : differ) {
    auto h = here->find(rel), t = there->find(rel);
    // A path missing from either listing keeps no conflict copy.
    if (h == here->end() || t == there->end()) continue;
    const std::string kept = free_conflict_name(space.local, rel);
    // Equal times take the else branch, so the local copy keeps the name.
    if (t->second > h->second) {
      // The remote's copy keeps the name: this computer's goes aside, and
      // the re-baseline brings the other one down.
      fs::rename(space.local / rel, space.local / kept, ec);
      if (ec) return Error("renomear " + (space.local / rel).string() + ": " + ec.message()).context(kCompareContext);
    } else {
      // This computer's copy keeps the name: the remote's comes down beside
      // it, and this one goes up in its place, so both sides hold the same
      // copy before the re-baseline decides anything.
      TRY_CTX(rclone_copyto(rclone, engine, remote_path(space.remote, rel), (space.local / kept).string()),
              kCompareContext);
      TRY_CTX(rclone_copyto(rclone, engine, (space.local / rel).string(), remote_path(space.remote, rel)),
              kCompareContext);
    }
    log::warn(log::kSync, "cópias diferentes na nova linha de base",
              {{"space", space.id}, {"path", rel}, {"kept", kept}});
    // E.g. "[s1] a.txt: diferente nos dois lados; a outra cópia ficou em a.txt.conflict1".
    lines.push_back("[" + space.id + "] " + rel + ": diferente nos dois lados; a outra cópia ficou em " + kept);
  }
  return lines;
}

}  // namespace tovara
