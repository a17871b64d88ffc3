#include "sync/nas_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "control/space_records.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// The characters a Windows share (and so most NAS shares) cannot hold in a
// name, in the order they are tried and named.
constexpr std::string_view kWindowsRefused = ":*?\"<>|";

// The time the probe sets: an odd second and an odd nanosecond, long ago,
// so that a rounded time, a truncated one and one the NAS set itself all
// show.
constexpr int64_t kProbeSeconds = 1600000001;
constexpr long kProbeNanos = 123456789;

constexpr std::string_view kCaseTwinReason = "outro arquivo com o mesmo nome em outra caixa";
constexpr std::string_view kCaseTwinFolderReason = "outra pasta com o mesmo nome em outra caixa";
constexpr std::string_view kRefusedPrefix = "o NAS não aceita ";

// Whether the folder lists exactly this name (a share that keeps a name
// under another one, as some map characters they cannot hold, does not).
bool lists_exactly(const fs::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (name == e->d_name) {
      found = true;
      break;
    }
  ::closedir(d);
  return found;
}

// Whether a file of this name can be made in `dir` and is then listed as
// it was named (it goes with the probe's folder).
bool holds_name(const fs::path& dir, const std::string& name) {
  int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return lists_exactly(dir, name);
}

// How the folder keeps the probe's time on `file`.
void probe_times(const fs::path& file, NasProperties& props) {
  struct timespec t[2] = {{kProbeSeconds, kProbeNanos}, {kProbeSeconds, kProbeNanos}};
  struct stat st {};
  if (::utimensat(AT_FDCWD, file.c_str(), t, 0) != 0) {
    props.times = NasTimes::kOwn;
    props.refuses_times = true;
    return;
  }
  if (::stat(file.c_str(), &st) != 0) {
    props.times = NasTimes::kOwn;
    return;
  }
  const int64_t set = kProbeSeconds * 1000000000 + kProbeNanos;
  const int64_t kept = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t diff = kept > set ? kept - set : set - kept;
  if (diff == 0) {
    props.times = NasTimes::kExact;
  } else if (diff > 2000000000) {
    props.times = NasTimes::kOwn;
  } else {
    props.times = NasTimes::kCoarse;
    // Whole even seconds from an odd one: kept to 2 s (as FAT keeps them);
    // otherwise to the second or finer.
    props.time_window = st.st_mtim.tv_nsec == 0 && st.st_mtim.tv_sec % 2 == 0 ? 2 : 1;
  }
}

std::string_view times_name(NasTimes t) {
  switch (t) {
    case NasTimes::kExact:
      return "exact";
    case NasTimes::kCoarse:
      return "coarse";
    case NasTimes::kOwn:
      return "own";
  }
  return "exact";
}

bool flag_of(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = doc.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The last part of a relative path.
std::string_view last_part(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<NasProperties> probe_nas_folder(const fs::path& folder) {
  // A folder of the probe's own, unique among the computers that share the
  // NAS folder, so that its listings are short and it goes whole.
  std::random_device random;
  const fs::path dir = folder / (std::string(kProbePrefix) + std::to_string(random()) + std::to_string(random()));
  if (::mkdir(dir.c_str(), 0700) != 0) return Error(os_error_text(errno)).context("sondar " + folder.string());
  struct Gone {
    const fs::path& dir;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } gone{dir};
  const fs::path file = dir / "sonda";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(os_error_text(errno)).context("sondar " + folder.string());
  (void)!::write(fd, "sonda", 5);
  ::close(fd);

  NasProperties props;
  props.folder = folder.string();
  probe_times(file, props);
  struct stat lower {
  }, upper{};
  props.case_insensitive = ::stat(file.c_str(), &lower) == 0 && ::stat((dir / "SONDA").c_str(), &upper) == 0 &&
                           lower.st_ino == upper.st_ino && lower.st_dev == upper.st_dev;
  for (char c : kWindowsRefused)
    if (!holds_name(dir, std::string("a") + c + "b")) props.refused_chars.push_back(c);
  props.refuses_final_dot = !holds_name(dir, "fim.");
  props.refuses_final_blank = !holds_name(dir, "fim ");
  return props;
}

std::optional<NasProperties> remembered_nas_properties(const fs::path& workdir, const fs::path& folder) {
  auto text = read_file_if_exists(workdir / kNasPropertiesName);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  auto doc = parse_json(**text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  NasProperties p;
  p.folder = doc->get_string("folder").value_or("");
  if (p.folder != folder.string()) return std::nullopt;
  const std::string times = doc->get_string("times").value_or("");
  if (times == "coarse") p.times = NasTimes::kCoarse;
  else if (times == "own") p.times = NasTimes::kOwn;
  else if (times != "exact") return std::nullopt;
  // Written before a refusal to set times was told apart: found again.
  if (p.times == NasTimes::kOwn && !doc->find("refuses_times")) return std::nullopt;
  p.refuses_times = flag_of(*doc, "refuses_times");
  if (const JsonValue* w = doc->find("time_window"); w && w->is_integer())
    p.time_window = static_cast<int>(w->type() == JsonValue::Type::kInt ? w->as_int() : w->as_uint());
  if (p.times == NasTimes::kCoarse && (p.time_window < 1 || p.time_window > 2)) return std::nullopt;
  p.case_insensitive = flag_of(*doc, "case_insensitive");
  p.refused_chars = doc->get_string("refused_chars").value_or("");
  p.refuses_final_dot = flag_of(*doc, "refuses_final_dot");
  p.refuses_final_blank = flag_of(*doc, "refuses_final_blank");
  return p;
}

Status remember_nas_properties(const fs::path& workdir, const NasProperties& p) {
  JsonValue doc = JsonValue::object({{"folder", JsonValue(p.folder)},
                                     {"times", JsonValue(times_name(p.times))},
                                     {"time_window", JsonValue(p.time_window)},
                                     {"refuses_times", JsonValue(p.refuses_times)},
                                     {"case_insensitive", JsonValue(p.case_insensitive)},
                                     {"refused_chars", JsonValue(p.refused_chars)},
                                     {"refuses_final_dot", JsonValue(p.refuses_final_dot)},
                                     {"refuses_final_blank", JsonValue(p.refuses_final_blank)}});
  const fs::path file = workdir / kNasPropertiesName;
  return write_file_atomic(file, to_json_pretty(doc)).context("gravar " + file.string());
}

std::optional<NasProperties> nas_properties_of(const ActiveSpace& space) {
  if (space.backend_kind != kBackendNas || space.nas_path.empty()) return std::nullopt;
  if (auto known = remembered_nas_properties(space.workdir, space.nas_path)) return known;
  auto found = probe_nas_folder(space.nas_path);
  if (!found.ok()) {
    log::warn(log::kSync, "pasta do NAS não sondada", {{"space", space.id}, {"error", found.error()}});
    return std::nullopt;
  }
  if (Status st = remember_nas_properties(space.workdir, *found); !st.ok())
    log::warn(log::kSync, "propriedades do NAS não gravadas", {{"space", space.id}, {"error", st.error()}});
  log::info(log::kSync, "pasta do NAS sondada",
            {{"space", space.id},
             {"times", std::string(times_name(found->times))},
             {"case_insensitive", found->case_insensitive},
             {"refused", found->refused_chars}});
  return *found;
}

std::vector<std::string> nas_compare_args(const std::optional<NasProperties>& props, bool encrypted) {
  if (!props) return {};
  switch (props->times) {
    case NasTimes::kExact:
      return {};
    case NasTimes::kCoarse:
      return {"--modify-window", std::to_string(props->time_window) + "s"};
    case NasTimes::kOwn:
      // The times say nothing: the content does. An encrypted folder holds
      // no checksum of the plain file, which rclone then reads back to
      // hash it.
      std::vector<std::string> args = {"--compare", "size,checksum"};
      if (encrypted) args.push_back("--download-hash");
      // rclone sets each copy's time (and each folder's) and fails the copy
      // where that is refused.
      if (props->refuses_times) args.insert(args.end(), {"--local-no-set-modtime", "--no-update-dir-modtime"});
      return args;
  }
  return {};
}

namespace {

// The first part of a path that the NAS refuses: where it ends and why.
std::optional<std::pair<size_t, std::string>> refused_part(std::string_view relative, const NasProperties& props) {
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    size_t end = slash == std::string_view::npos ? relative.size() : slash;
    std::string_view part = relative.substr(start, end - start);
    for (char c : props.refused_chars)
      if (part.find(c) != std::string_view::npos)
        return std::make_pair(end, std::string(kRefusedPrefix) + "'" + c + "' em nomes");
    if (!part.empty() && part.back() == '.' && props.refuses_final_dot && part != "." && part != "..")
      return std::make_pair(end, std::string(kRefusedPrefix) + "nomes que terminam em ponto");
    if (!part.empty() && part.back() == ' ' && props.refuses_final_blank)
      return std::make_pair(end, std::string(kRefusedPrefix) + "nomes que terminam em espaço");
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_name_reason(std::string_view relative, const NasProperties& props) {
  if (auto refused = refused_part(relative, props)) return refused->second;
  return std::nullopt;
}

std::vector<FileFailure> unstorable_names(const std::vector<std::string>& relative, const NasProperties& props,
                                          const std::vector<std::string>& there) {
  // Every spelling of each path and of each folder above it, by its folded
  // form: two spellings of one folded form are two entries the NAS can
  // hold only as one.
  std::map<std::string, std::set<std::string>> spellings;
  auto spell = [&](const std::string& path) {
    for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      spellings[folded_name(prefix)].insert(prefix);
      if (end == std::string::npos) break;
    }
  };
  auto is_folder = [](const std::string& path) { return path.ends_with('/'); };
  if (props.case_insensitive) {
    for (const std::string& path : relative)
      if (!is_folder(path)) spell(path);
    for (const std::string& path : there) spell(path);
  }

  std::vector<FileFailure> out;
  std::set<std::string> refused_folders;
  for (const std::string& path : relative) {
    FileFailure f;
    f.path = path;
    f.of_the_file = true;
    if (auto refused = refused_part(path, props)) {
      // A folder's name refused: the folder fails, once, with all it holds.
      if (refused->first < path.size()) {
        f.path = path.substr(0, refused->first) + "/";
        if (!refused_folders.insert(f.path).second) continue;
      }
      f.reason = refused->second;
      out.push_back(std::move(f));
      continue;
    }
    if (!props.case_insensitive || is_folder(path)) continue;
    for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
      const std::string prefix = path.substr(0, end);
      const std::set<std::string>& same = spellings[folded_name(prefix)];
      if (same.size() > 1) {
        std::string other;
        for (const std::string& s : same)
          if (s != prefix) {
            other = s;
            break;
          }
        // The folders above are spelt the same (a twin above would have
        // been met first): the other one is named by its own name.
        f.reason = std::string(end == std::string::npos ? kCaseTwinReason : kCaseTwinFolderReason) + " (" +
                   std::string(last_part(other)) + ")";
        out.push_back(std::move(f));
        break;
      }
      if (end == std::string::npos) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const FileFailure& x, const FileFailure& y) { return x.path < y.path; });
  return out;
}

bool is_name_reason(std::string_view reason) {
  return reason.starts_with(kRefusedPrefix) || reason.starts_with(kCaseTwinReason) ||
         reason.starts_with(kCaseTwinFolderReason);
}

}  // namespace tovara
