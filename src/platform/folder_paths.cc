/*
 * Turns folder text typed by a person into an absolute local folder or a subfolder inside a
 * connection, refusing text that would be ambiguous or would leave its place. Control characters
 * are refused first. Local text then expands a leading ~ through home_folder; subfolder text is
 * trimmed of end slashes and checked by stays_inside. Each refusal carries one of the header's
 * message texts.
 */
#include "platform/folder_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace tovara {
namespace {

// Replaces only the first {}; for example, kFullPathHint with "Fotos" ends in "~/Sync/Fotos". A
// pattern without {} comes back unchanged.
std::string with_name(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// The last name of a path, for an example of a full path; none when it has
// no plain one ("." or "..", a bare separator, "~").
std::string_view last_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is the name;
  // "Sync/Fotos/" gives "Fotos".
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name == "." || name == ".." || name == "~") return {};
  return name;
}

}  // namespace

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = utf8_decode_one(text, cp);
    if (n == 0) {  // a byte that is not UTF-8 is no character at all
      text.remove_prefix(1);
      continue;
    }
    // C0 controls, then DEL through the C1 range; the bytes C2 85 decode to U+0085 and count.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    text.remove_prefix(n);
  }
  return false;
}

Result<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return Error(std::string(kHomeUnknown));
}

Result<std::string> local_folder_of(std::string_view typed, std::string_view example) {
  std::string_view path = trim_white_space(typed);
  if (path.empty()) return std::string();
  if (has_control_character(path)) return Error(std::string(kLocalControlCharacter));
  if (path == "~" || path.starts_with("~/")) {
    std::string home = TRY(home_folder());
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    path.remove_prefix(1);
    return home == "/" && !path.empty() ? std::string(path) : home + std::string(path);
  }
  if (path.front() == '/') return std::string(path);
  std::string_view name = last_name(path);
  return Error(with_name(kFullPathHint, name.empty() ? example : name));
}

Result<Subfolder> subfolder_of(std::string_view typed) {
  std::string_view path = trim_white_space(typed);
  if (has_control_character(path)) return Error(std::string(kSubfolderControlCharacter));
  Subfolder out;
  // Text made only of slashes, and not empty, chooses the root on purpose; after stripping, its
  // path is empty.
  out.root_chosen = !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!stays_inside(path)) return Error(std::string(kSubfolderOutside));
  out.path = std::string(path);
  return out;
}

bool stays_inside(std::string_view stored) {
  if (stored.starts_with('/')) return false;
  while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  if (stored.empty()) return true;
  if (has_control_character(stored)) return false;
  for (;;) {
    std::size_t slash = stored.find('/');
    std::string_view name = stored.substr(0, slash);
    // An empty name comes from a doubled slash such as "a//b".
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    stored.remove_prefix(slash + 1);
  }
}

}  // namespace tovara
