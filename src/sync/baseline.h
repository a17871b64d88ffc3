// The baseline of a space: the two listings that rclone bisync keeps in the
// space's working folder (one for each side, "{...}.path1.lst" and
// "{...}.path2.lst"), read to decide how the next run goes before rclone is
// asked. rclone itself reads an unreadable listing as an empty one and then
// stops every run ("empty prior Path1 listing") until it is re-baselined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovara {

enum class BaselineState {
  kNone,        // no listing at all: a first baseline
  kEmpty,       // both listings readable and without a single entry (made
                // while the folder was empty): nothing can be deleted, so
                // the run re-baselines at once
  kUnreadable,  // a listing missing beside the other, or one that is not a
                // bisync listing (empty file, zeros, garbage, cut short):
                // lost listings, re-baselined once the user confirms
  kPresent,     // both listings readable, with entries
};

struct Baseline {
  BaselineState state = BaselineState::kNone;
  // The files (not folders) of the larger listing; 0 unless kPresent.
  std::size_t files = 0;
};

// Reads the listings of a working folder (a folder that cannot be listed
// has none).
Baseline read_baseline(const std::filesystem::path& workdir);

// One entry of a listing: its path (as rclone names it) and whether it is
// a folder.
struct ListingEntry {
  std::string path;
  bool folder = false;
  std::optional<uintmax_t> size;  // as the line gives it
  bool operator==(const ListingEntry&) const = default;
};

// The path of a listing's entry line (its quoted last field), or "" for a
// line that is no entry.
std::string listing_line_path(std::string_view line);

// The entries of one side's listing (1: the local folder, 2: the remote);
// none when it is missing or cannot be read.
std::vector<ListingEntry> listing_entries(const std::filesystem::path& workdir, int side);

// Deletes every file of the working folder whose name holds ".lst" (the
// listings and rclone's -new, -old and -err copies of them); a failed
// deletion is ignored.
void drop_listings(const std::filesystem::path& workdir);

}  // namespace tovara
