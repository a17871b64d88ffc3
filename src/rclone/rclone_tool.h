// Running rclone: the child processes of rclone commands.
//
// Every command is a program and its argument vector (no shell), with no
// change of environment or working folder. The program is the location that
// rclone_path found, except the probe, which uses the bare name "rclone".
// The engine's commands go through its runner (rclone/rclone_runner.h),
// which adds the generated configuration; the probe and obscure, which run
// without one, are here.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace tovara {

// The bare name the probe starts, resolved through the search path.
inline constexpr const char* kRcloneBareName = "rclone";

inline constexpr const char* kObscureStartFailed = "rclone obscure";
inline constexpr const char* kObscureFailed = "rclone obscure falhou";

// The ProcessSpec of one rclone command (standard input empty by default).
ProcessSpec rclone_spec(std::string_view rclone, std::vector<std::string> args,
                        StdinMode stdin_mode = StdinMode::kEmpty);

// Runs one rclone command to completion with its output collected; the
// error is the system's (the program could not be started or waited for).
Result<ProcessOutput> run_rclone(std::string_view rclone, std::vector<std::string> args);

// The oldest rclone the engine can run: the bisync flags it passes
// (--resync-mode among them) are unknown to older ones, which would fail
// every run.
struct RcloneVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const RcloneVersion&) const = default;
};
inline constexpr RcloneVersion kMinRcloneVersion{1, 66};

// The version `rclone version` reports on its first line ("rclone v1.75.2",
// "rclone v1.60.1-DEV"); nothing when the line has another form.
std::optional<RcloneVersion> parse_rclone_version(std::string_view version_output);

// Whether `rclone version` started with this program exits with status 0
// and reports kMinRcloneVersion or newer.
bool rclone_version_works(std::string_view program);

// rclone's obscured form of a secret: `rclone obscure -` with the secret on
// standard input (never on the command line, where other users of the
// machine could read it), its standard output trimmed. Fails with the
// context "rclone obscure" when rclone cannot be started, with "rclone
// obscure falhou" on a non-zero status. rclone reads one line, so a secret
// holding a line break is refused before anything runs.
Result<std::string> rclone_obscure(std::string_view rclone, std::string_view secret);

}  // namespace tovara
