/*
 * Judges a space's bisync working folder before rclone runs. read_baseline finds the .path1.lst
 * and .path2.lst listings, reads each line by line for the header and well-formed entries, and
 * turns the counts into a BaselineState. listing_entries reads one side's entries with their path,
 * kind and size, skipping lines that are no entry. drop_listings deletes every listing-like file,
 * so the next read finds kNone.
 */
#include "sync/baseline.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "rclone/bisync_report.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// Only this prefix of the first line is checked; the timestamp after it is ignored.
constexpr std::string_view kListingHeader = "# bisync listing v1 from ";
constexpr std::string_view kPath1Suffix = ".path1.lst";
constexpr std::string_view kPath2Suffix = ".path2.lst";

// The counts from one listing. It is readable only when the read succeeded, a header came first
// and every non-blank line after it was an entry.
struct Listing {
  bool readable = false;
  std::size_t entries = 0;
  std::size_t files = 0;
};

// One entry line: its kind ("-" a file, "d" a folder), blanks, then the
// size, hash, id and time, and the quoted path at the end.
bool is_entry(std::string_view line) {
  // Only the kind, the blank after it and a quoted last field are checked. A line cut short before
  // its closing quote, as in the test's "cut short" case, fails here.
  if (line.size() < 4 || (line[0] != '-' && line[0] != 'd') || line[1] != ' ') return false;
  return line.back() == '"' && line.find(" \"") != std::string_view::npos;
}

// Read line by line: a listing holds a line per file, and a large space's
// listings would otherwise be held whole, twice, before every round.
Listing read_listing(const fs::path& p) {
  Listing l;
  bool first = true, bad = false;
  Status st = read_lines(p, [&](std::string_view line) {
    if (first) {
      first = false;
      bad = !line.starts_with(kListingHeader);
      return !bad;
    }
    // Blank lines, such as the blank line in a CRLF listing, are skipped rather than making the
    // listing bad.
    if (line.empty()) return true;
    if (!is_entry(line)) {
      bad = true;
      return false;
    }
    ++l.entries;
    if (line[0] == '-') ++l.files;
    return true;
  });
  // If first is still true, no line was seen at all, so an empty file reads as unreadable, not as
  // kEmpty.
  l.readable = st.ok() && !first && !bad;
  return l;
}

// The size in an entry line ("-        7 - - 2026-12-18T01:43:07.192012046+0000
// "x"": the second field), if it has one.
std::optional<uintmax_t> line_size(std::string_view line) {
  // Trace: for "-        7 - - ...", find(' ') gives index 1, the first non-blank after it is '7',
  // and the next blank ends the digits "7", giving 7. A folder's "-1" fails from_chars for an
  // unsigned type and gives nullopt.
  size_t from = line.find_first_not_of(' ', line.find(' '));
  if (from == std::string_view::npos) return std::nullopt;
  size_t to = line.find(' ', from);
  std::string_view digits = line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
  uintmax_t n = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A field with anything after the digits, such as "12x", is rejected whole.
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

Baseline read_baseline(const fs::path& workdir) {
  std::optional<fs::path> path1, path2;
  bool any = false;
  std::error_code ec;
  // A working folder that cannot be opened has no listings: kNone.
  fs::directory_iterator it(workdir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    if (name.ends_with(kPath1Suffix)) path1 = it->path();
    if (name.ends_with(kPath2Suffix)) path2 = it->path();
    // Only names ending exactly in ".lst" count, so a leftover "…lst-err" file alone still gives
    // kNone.
    if (name.ends_with(".lst") && name.front() != '.') any = true;
  }
  if (!any) return {};
  // A listing on one side only reads as lost listings.
  if (!path1 || !path2) return {BaselineState::kUnreadable, 0};
  Listing one = read_listing(*path1), two = read_listing(*path2);
  if (!one.readable || !two.readable) return {BaselineState::kUnreadable, 0};
  if (one.entries == 0 && two.entries == 0) return {BaselineState::kEmpty, 0};
  // One side empty beside a full other is no state bisync leaves behind.
  if (one.entries == 0 || two.entries == 0) return {BaselineState::kUnreadable, 0};
  // Takes the larger count: 3 files on one side and 5 on the other give 5.
  return {BaselineState::kPresent, std::max(one.files, two.files)};
}

std::string listing_line_path(std::string_view line) {
  if (!is_entry(line)) return {};
  return unquoted_name(line.substr(line.find(" \"") + 1));
}

std::vector<ListingEntry> listing_entries(const fs::path& workdir, int side) {
  // Any side other than 1 reads the remote's listing.
  const std::string_view suffix = side == 1 ? kPath1Suffix : kPath2Suffix;
  std::optional<fs::path> listing;
  std::error_code ec;
  for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(suffix)) listing = it->path();
  std::vector<ListingEntry> out;
  if (!listing) return out;
  bool first = true;
  Status st = read_lines(*listing, [&](std::string_view line) {
    if (first) {
      first = false;
      return line.starts_with(kListingHeader);
    }
    // Unlike read_listing, a line that is no entry is skipped instead of failing the read.
    if (!is_entry(line)) return true;
    std::string path = listing_line_path(line);
    if (!path.empty()) out.push_back({std::move(path), line[0] == 'd', line_size(line)});
    return true;
  });
  // A read error drops any entries gathered so far, so the caller sees none instead of a partial
  // list.
  if (!st.ok()) out.clear();
  return out;
}

void drop_listings(const fs::path& workdir) {
  std::error_code ec;
  fs::directory_iterator it(workdir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // ".lst" may be anywhere in the name, which catches rclone's -new, -old and -err copies. The
    // lossy conversion still lets a name that is not valid UTF-8 be tested.
    if (utf8_lossy(it->path().filename().string()).find(".lst") == std::string::npos) continue;
    // A separate error code, so that one failed removal neither ends the loop nor touches the
    // iterator's error.
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

}  // namespace tovara
