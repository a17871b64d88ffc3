/*
 * Implements RcloneRunner over real child processes. run and stream both build their command
 * through configured, which appends "--config" and the configuration path after the caller's
 * arguments and hands them to rclone_spec. run collects the whole output with empty standard
 * input; stream inherits standard input and passes each line of standard error to the callback.
 * The factory returns the runner as a shared pointer for the engine to hold.
 */
#include "rclone/rclone_runner.h"

#include <utility>

#include "rclone/rclone_tool.h"

namespace tovara {
namespace {

class ProcessRcloneRunner final : public RcloneRunner {
 public:
  explicit ProcessRcloneRunner(std::filesystem::path config) : config_(std::move(config)) {}

  Result<ProcessOutput> run(std::string_view rclone, std::vector<std::string> args) override {
    return run_process(configured(rclone, std::move(args), StdinMode::kEmpty));
  }

  Result<StreamedRun> stream(std::string_view rclone, std::vector<std::string> args,
                             const std::function<void(const OutputLine&)>& on_line) override {
    // The label is built before args is moved into the spec; with no arguments it reads just
    // "rclone ".
    const std::string command = "rclone " + (args.empty() ? std::string() : args.front());
    auto child = spawn_process(configured(rclone, std::move(args), StdinMode::kInherit));
    if (!child.ok()) return std::move(child).error().context("spawn " + command);
    auto streamed = child->stream(on_line);
    // A failed wait keeps the label without "spawn", telling it apart from a failed start.
    if (!streamed.ok()) return std::move(streamed).error().context(command);
    return streamed;
  }

 private:
  // The command with the generated configuration after its own arguments.
  ProcessSpec configured(std::string_view rclone, std::vector<std::string> args, StdinMode stdin_mode) const {
    // {"bisync", "a", "b"} becomes {"bisync", "a", "b", "--config", <configuration path>}.
    args.insert(args.end(), {"--config", config_.string()});
    return rclone_spec(rclone, std::move(args), stdin_mode);
  }

  const std::filesystem::path config_;
};

}  // namespace

std::shared_ptr<RcloneRunner> process_rclone_runner(std::filesystem::path config) {
  return std::make_shared<ProcessRcloneRunner>(std::move(config));
}

std::string rclone_failure_text(const ExitStatus& status, const std::vector<std::string>& quoted) {
  std::string text = status.describe();
  // A status describing "exit code: 3" with quoted {"x", "y"} gives "exit code: 3 — x | y"; with
  // nothing quoted, the status alone.
  for (size_t i = 0; i < quoted.size(); ++i) text += (i == 0 ? " — " : " | ") + quoted[i];
  return text;
}

}  // namespace tovara
