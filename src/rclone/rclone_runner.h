// The engine's door to rclone: every command a round, a preview or a new
// baseline starts goes through one RcloneRunner, which the engine holds
// (sync/engine.h) as it holds its read-only tool. The runner hands rclone
// the generated configuration (`--config` and its file, after the
// command's own arguments), starts it with the environment it runs in, and
// reads its output; what a round decides from that output never starts a
// process itself, so the tests of those decisions can answer with recorded
// outputs instead (rclone/scripted_rclone_testing.h).
//
// The search's probe (`rclone version`) and the obscuring of secrets run
// before there is a generated configuration, and pass `--config ""`
// themselves (rclone/rclone_tool.h); they do not come here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace tovara {

class RcloneRunner {
 public:
  virtual ~RcloneRunner() = default;

  // Runs `rclone` (the program the engine found) with `args` to its end,
  // standard input empty, both outputs collected. The error is the
  // system's: the program could not be started or waited for.
  virtual Result<ProcessOutput> run(std::string_view rclone, std::vector<std::string> args) = 0;

  // The long run (bisync): standard input inherited, standard error handed
  // line by line to `on_line` on this thread as rclone writes it, standard
  // output collected beside it. A program that cannot be started fails
  // with the context "spawn rclone {first argument}", one that cannot be
  // waited for with "rclone {first argument}".
  virtual Result<StreamedRun> stream(std::string_view rclone, std::vector<std::string> args,
                                     const std::function<void(const OutputLine&)>& on_line) = 0;
};

// The runner of real rclone children, each reading the configuration in
// `config` (the engine's rclone.gen.conf), with no change of environment or
// working folder.
std::shared_ptr<RcloneRunner> process_rclone_runner(std::filesystem::path config);

// The one text of a failed rclone command: its exit status ("exit code: 3",
// "signal: 9"), then " — " and the lines it quotes joined with " | " when
// there are any. What comes before it (the command, the space) is the
// caller's; which lines are quoted too (the last of standard error, or the
// last problems of a run's log).
std::string rclone_failure_text(const ExitStatus& status, const std::vector<std::string>& quoted = {});

}  // namespace tovara
