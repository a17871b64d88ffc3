/*
 * Builds and runs rclone as a child process. rclone_spec fills a ProcessSpec and run_rclone runs
 * it. rclone_version_works counts as working only a `version` run that started and exited
 * successfully. rclone_obscure passes a secret to `obscure -` on standard input and returns the
 * trimmed output.
 */
#include "sync/rclone_tool.h"

#include "platform/text.h"

namespace tovara {

ProcessSpec rclone_spec(std::string_view rclone, std::vector<std::string> args,
                        StdinMode stdin_mode) {
  ProcessSpec cmd;
  cmd.program = std::string(rclone);
  cmd.args = std::move(args);
  cmd.stdin_mode = stdin_mode;
  return cmd;
}

Result<ProcessOutput> run_rclone(std::string_view rclone, std::vector<std::string> args) {
  return run_process(rclone_spec(rclone, std::move(args)));
}

bool rclone_version_works(std::string_view program) {
  auto run = run_rclone(program, {"version"});
  return run.ok() && run->status.success();
}

Result<std::string> rclone_obscure(std::string_view rclone, std::string_view secret) {
  // A line break would end the single line rclone reads, so such a secret is refused before
  // anything runs.
  if (secret.find_first_of("\r\n") != std::string_view::npos)
    return Error("o segredo contém quebra de linha").context(kObscureFailed);
  // "-" makes rclone read the secret as one line from standard input.
  ProcessSpec cmd = rclone_spec(rclone, {"obscure", "-"}, StdinMode::kBytes);
  cmd.stdin_bytes = std::string(secret) + "\n";
  auto run = run_process(cmd);
  // A process that could not start and one that exited with failure get different error texts.
  if (!run.ok()) return std::move(run).error().context(kObscureStartFailed);
  if (!run->status.success()) return Error(kObscureFailed);
  return trimmed(run->out);
}

}  // namespace tovara
