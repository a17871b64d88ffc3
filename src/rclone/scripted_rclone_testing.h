// Test helper: an rclone runner that starts no process. The test says what
// each command answers (its exit status and outputs, standard error often a
// recorded run of testdata/rclone_output/), hands the runner to an engine
// (EngineParts::runner), and reads back the commands the engine gave, so a
// test of what a round decides from rclone's output needs neither rclone
// nor a storage that fails the way the recording shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "platform/text.h"
#include "rclone/rclone_runner.h"

namespace tovara::rclonetest {

inline ExitStatus exit_code(int code) { return ExitStatus{true, code}; }

class ScriptedRclone final : public RcloneRunner {
 public:
  // The command's answer when its first arguments are `starts_with`. The
  // answers that fit one command are given in their order, one command
  // each; the last of them answers every command after.
  ScriptedRclone& on(std::vector<std::string> starts_with, ExitStatus status, std::string err = {},
                     std::string out = {}) {
    MutexLock lock(mu_);
    answers_.push_back({std::move(starts_with), ProcessOutput{status, std::move(out), std::move(err)}, false});
    return *this;
  }

  // Every command given, in order, as the engine gave it (the runner would
  // add only the configuration).
  std::vector<std::vector<std::string>> commands() const {
    MutexLock lock(mu_);
    return commands_;
  }

  // The first argument of every command given, one a line.
  std::string command_names() const {
    std::string names;
    for (const auto& c : commands()) names += (c.empty() ? std::string() : c.front()) + "\n";
    return names;
  }

  Result<ProcessOutput> run(std::string_view, std::vector<std::string> args) override {
    return answer(std::move(args));
  }

  Result<StreamedRun> stream(std::string_view, std::vector<std::string> args,
                             const std::function<void(const OutputLine&)>& on_line) override {
    ProcessOutput out = TRY(answer(std::move(args)));
    std::string_view err = out.err;
    if (err.ends_with('\n')) err.remove_suffix(1);
    if (!out.err.empty())
      for (std::string_view line : split_lines(err)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        on_line(OutputLine{std::string(line), is_valid_utf8(line)});
      }
    return StreamedRun{out.status, std::move(out.out), true};
  }

 private:
  struct Answer {
    std::vector<std::string> starts_with;
    ProcessOutput output;
    bool used = false;
  };

  Result<ProcessOutput> answer(std::vector<std::string> args) {
    MutexLock lock(mu_);
    commands_.push_back(args);
    Answer* last = nullptr;
    for (Answer& a : answers_) {
      if (a.starts_with.size() > args.size() || !std::equal(a.starts_with.begin(), a.starts_with.end(), args.begin()))
        continue;
      if (!a.used) {
        a.used = true;
        return a.output;
      }
      last = &a;
    }
    if (last) return last->output;
    std::string command;
    for (const auto& a : args) command += " " + a;
    ADD_FAILURE() << "rclone" << command << ": no answer for this command";
    return Error("sem resposta para rclone" + command);
  }

  mutable Mutex mu_;
  std::vector<Answer> answers_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> commands_ GUARDED_BY(mu_);
};

}  // namespace tovara::rclonetest
