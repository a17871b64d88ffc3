/*
 * Builds and runs the rclone commands that need no generated configuration. rclone_spec packs the
 * program, arguments and standard-input mode into a ProcessSpec, and run_rclone runs it to the
 * end. The probe reads the first line of `rclone version` through parse_rclone_version and
 * compares it with kMinRcloneVersion. rclone_obscure sends the secret on standard input and
 * returns the trimmed output.
 */
#include "rclone/rclone_tool.h"

#include <charconv>

#include "platform/text.h"

namespace tovara {

ProcessSpec rclone_spec(std::string_view rclone, std::vector<std::string> args, StdinMode stdin_mode) {
  ProcessSpec cmd;
  cmd.program = std::string(rclone);
  cmd.args = std::move(args);
  cmd.stdin_mode = stdin_mode;
  return cmd;
}

Result<ProcessOutput> run_rclone(std::string_view rclone, std::vector<std::string> args) {
  return run_process(rclone_spec(rclone, std::move(args)));
}

namespace {

// A decimal number at the front of `s`, taken off it.
std::optional<int> take_number(std::string_view& s) {
  int value = 0;
  // An overflowing number sets ec, so it gives nothing; s changes only on success.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return value;
}

}  // namespace

std::optional<RcloneVersion> parse_rclone_version(std::string_view version_output) {
  constexpr std::string_view kPrefix = "rclone v";
  // Only the first line counts; without a newline find gives npos and substr keeps the whole text.
  std::string_view line = version_output.substr(0, version_output.find('\n'));
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  RcloneVersion v;
  auto major = take_number(line);
  // "rclone v1.75.2" gives major 1, then the dot is dropped and minor becomes 75; the ".2" and any
  // "-DEV" after it are ignored.
  if (!major || !line.starts_with('.')) return std::nullopt;
  line.remove_prefix(1);
  auto minor = take_number(line);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  return v;
}

// The probe and obscure read no configuration: `--config ""` keeps rclone
// from making its folder (~/.config/rclone) in the person's home.
bool rclone_version_works(std::string_view program) {
  auto run = run_rclone(program, {"version", "--config", ""});
  if (!run.ok() || !run->status.success()) return false;
  auto version = parse_rclone_version(run->out);
  // The defaulted comparison orders by major, then minor, so 1.66 and 2.0 pass while 1.65 fails.
  return version && *version >= kMinRcloneVersion;
}

Result<std::string> rclone_obscure(std::string_view rclone, std::string_view secret) {
  // The refusal comes before any process starts, and the error carries kObscureFailed as its
  // context.
  if (secret.find_first_of("\r\n") != std::string_view::npos)
    return Error("o segredo contém quebra de linha").context(kObscureFailed);
  // "-" makes rclone read the secret as one line from standard input.
  ProcessSpec cmd = rclone_spec(rclone, {"obscure", "-", "--config", ""}, StdinMode::kBytes);
  // The newline ends the one line rclone reads; an empty secret still sends "\n".
  cmd.stdin_bytes = std::string(secret) + "\n";
  auto run = run_process(cmd);
  if (!run.ok()) return std::move(run).error().context(kObscureStartFailed);
  if (!run->status.success()) return Error(kObscureFailed);
  return trimmed(run->out);
}

}  // namespace tovara
