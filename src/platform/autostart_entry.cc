/*
 * Builds the text of an XDG autostart desktop entry for a program and its arguments, and writes it
 * atomically under the autostart folder, which comes from XDG_CONFIG_HOME or HOME. Each Exec word
 * is quoted first and then escaped as a string value.
 */
#include "platform/autostart_entry.h"

#include <cstdlib>

#include "platform/atomic_file.h"

namespace tovara {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A desktop entry's string value holds no line breaks of its own.
std::string string_value(std::string_view text) {
  std::string out;
  // Each backslash is doubled, and tab, CR and LF become two-character escapes.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME falls back to HOME, and an empty HOME counts as unset.
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::filesystem::path(home) / ".config" / "autostart";
  return Error("HOME ausente");
}

bool autostart_left_alone() {
  const char* value = std::getenv(std::string(kNoAutostartVariable).c_str());
  // Only exactly "1" counts, so "0" or "true" do not.
  return value && std::string_view(value) == "1";
}

std::string exec_argument(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    // A '%' is doubled even when the argument is not quoted, so "/opt/100%" gives "/opt/100%%".
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // This doubles the backslashes added above, so "/opt/a$b" becomes "/opt/a\$b" inside quotes and
  // then "/opt/a\\$b".
  return string_value(quoted);
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  std::string exec = exec_argument(program.native());
  for (const std::string& a : args) exec += " " + exec_argument(a);
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + string_value(name) + "\n";
  out += "Exec=" + exec + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

Status enable_autostart(const std::filesystem::path& dir, const std::string& identifier, std::string_view name,
                        const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The folder gets 0755 and the file exactly 0644, and a failure carries the quoted path.
  TRY_CTX(create_dirs(dir, 0755), "criar " + quoted_path(dir));
  std::filesystem::path file = dir / (identifier + ".desktop");
  TRY_CTX(write_file_atomic(file, autostart_entry_text(name, program, args), 0644), "gravar " + quoted_path(file));
  return ok_status();
}

}  // namespace tovara
