// What every command of the page shares: how its arguments are read, what
// it is handed besides them, and the shape of its work. The dispatcher
// (dispatch.cc) knows the names and where each command runs; the files
// beside this one know what each command does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/local_store.h"
#include "platform/json_reader.h"
#include "platform/result.h"

namespace tovara {

struct Engine;
struct GoogleCommands;
class CommandThreads;
class StatusReplies;

// The answer to one call: the reply as JSON text, or the error's text.
using CommandReply = Result<std::string>;

// Called exactly once per call, from whichever thread finishes the command;
// the transport carries the answer back (the window hops to its main loop).
using ReplyFn = std::function<void(CommandReply)>;

// What the transport offers the commands besides the engine.
struct CommandHost {
  // Opens the native folder picker in the folder `start` (an existing
  // folder) and calls `done` once with the chosen folder, or nullopt when
  // the person cancels. May be called from any thread; the window runs the
  // dialog on its main thread. Empty: no picker (the test host), and
  // pick_folder answers null.
  std::function<void(std::string start, std::function<void(std::optional<std::string>)> done)> pick_folder;
};

// Reads one call's arguments, key by key, in the order the command asks for
// them. The first key that cannot be read gives the refusal text
// "invalid args `{key}` for command `{name}`: {detail}".
class ArgReader {
 public:
  // `args_json` nullopt: the call carried raw bytes instead of an object.
  ArgReader(std::string_view command, std::optional<std::string_view> args_json);

  Result<std::string> text(std::string_view key);                // a string
  Result<bool> flag(std::string_view key);                       // true or false
  Result<std::vector<std::string>> texts(std::string_view key);  // an array of strings
  Result<std::uint32_t> u32(std::string_view key);               // 0 to 4294967295
  Result<std::int64_t> i64(std::string_view key);                // a signed 64-bit integer

 private:
  // The value under `key`, or the refusal for a missing key, a bytes
  // payload or an argument text that is no JSON.
  Result<const JsonValue*> value(std::string_view key);
  Error refusal(std::string_view key, std::string detail) const;

  std::string command_;
  std::optional<std::string> text_;  // nullopt: bytes payload
  bool parsed_ = false;
  Result<JsonValue> args_{JsonValue()};
};

// The refusal of a command when no engine is registered with the dispatcher.
std::string engine_not_managed(std::string_view command);

// What a command is handed besides its arguments.
struct CommandEnv {
  // The local store, for every command: the engine's, fixed when the engine
  // was made, so that a command that takes no engine still reads the
  // engine's files, without any of the engine's locks and never waiting for
  // a round; the store of the environment of now when the dispatcher has no
  // engine.
  LocalStore store;
  std::shared_ptr<Engine> engine;  // null for the commands that take none
  const CommandHost* host = nullptr;
  const GoogleCommands* google = nullptr;
  CommandThreads* threads = nullptr;
  StatusReplies* status_replies = nullptr;  // null: written anew at every call
};

// A command's work once its arguments are read: it answers through the
// reply it is given, exactly once.
using CommandWork = std::function<void(ReplyFn reply)>;

// A command's first step, run by the dispatcher as soon as the call
// arrives: read the arguments (and check what the command needs), and give
// the work, or the refusal.
using PrepareFn = Result<CommandWork> (*)(const CommandEnv& env, ArgReader& args);

// "control plane indisponível" when the engine has no control client.
Status need_control(const CommandEnv& env);

// Reply texts.
inline constexpr std::string_view kJsonNull = "null";
std::string json_text(std::string_view s);  // a JSON string
inline std::string json_flag(bool b) { return b ? "true" : "false"; }

// The work of a command that answers with the value or error `run` gives.
template <class F>
CommandWork answer_with(F run) {
  return [run = std::move(run)](ReplyFn reply) mutable { reply(run()); };
}

// The reply of a Status: null, or its error.
inline CommandReply null_or(Status st) {
  if (!st.ok()) return std::move(st).error();
  return std::string(kJsonNull);
}

}  // namespace tovara
