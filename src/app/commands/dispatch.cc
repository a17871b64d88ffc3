#include "app/commands/dispatch.h"

#include <array>
#include <exception>

#include "app/commands/account_commands.h"
#include "app/commands/answer_once.h"
#include "app/commands/async_commands.h"
#include "app/commands/command.h"
#include "app/commands/command_threads.h"
#include "app/commands/google_commands.h"
#include "app/commands/space_commands.h"
#include "app/commands/status_replies.h"
#include "platform/worker_pool.h"
#include "sync/engine.h"

namespace tovara {
namespace {

// Where a command does its work.
enum class Runs {
  kCommandThread,  // the synchronous commands: one at a time, in the order called
  kReader,         // reads a snapshot or local files, or only starts a thread:
                   // answered at once, beside whatever the command thread waits on
  kPool,           // background tasks, side by side
  kAtOnce,         // hands its wait to the transport (the folder picker)
};

struct CommandEntry {
  std::string_view name;
  bool engine;  // takes the engine
  Runs runs;
  PrepareFn prepare;
};

// Every command of the page, by exact name. Whether a command needs the
// control client is its own first step, after its arguments.
constexpr std::array<CommandEntry, 27> kCommands = {{
    {"sync_status", true, Runs::kReader, prepare_sync_status},
    {kSyncNowCommand, true, Runs::kReader, prepare_sync_now},
    {"is_paired", false, Runs::kReader, prepare_is_paired},
    {"pair_device", true, Runs::kCommandThread, prepare_pair_device},
    {"unpair", true, Runs::kCommandThread, prepare_unpair},
    {"list_spaces", true, Runs::kCommandThread, prepare_list_spaces},
    {"list_invites", true, Runs::kCommandThread, prepare_list_invites},
    {"list_devices", true, Runs::kCommandThread, prepare_list_devices},
    {"revoke_device", true, Runs::kCommandThread, prepare_revoke_device},
    {"accept_space", true, Runs::kCommandThread, prepare_accept_space},
    {"create_space", true, Runs::kCommandThread, prepare_create_space},
    {"invite_to_space", true, Runs::kCommandThread, prepare_invite_to_space},
    {"create_invite_link", true, Runs::kCommandThread, prepare_create_invite_link},
    {"set_space_path", true, Runs::kCommandThread, prepare_set_space_path},
    {"add_connection", true, Runs::kCommandThread, prepare_add_connection},
    {"list_connections", false, Runs::kReader, prepare_list_connections},
    {"remove_connection", true, Runs::kCommandThread, prepare_remove_connection},
    {"space_activate", true, Runs::kCommandThread, prepare_space_activate},
    {"space_confirm", true, Runs::kPool, prepare_space_confirm},
    {"space_pause", true, Runs::kCommandThread, prepare_space_pause},
    {"delete_space", true, Runs::kCommandThread, prepare_delete_space},
    {"leave_space", true, Runs::kCommandThread, prepare_leave_space},
    {"list_subfolders", false, Runs::kReader, prepare_list_subfolders},
    {"google_login", false, Runs::kCommandThread, prepare_google_login},
    {"authorize_gdrive", false, Runs::kPool, prepare_authorize_gdrive},
    {"space_preview", true, Runs::kPool, prepare_space_preview},
    {"pick_folder", false, Runs::kAtOnce, prepare_pick_folder},
}};

const CommandEntry* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Background tasks in flight at once before further ones wait their turn;
// each is a dry run or an authorisation, so this is never reached in use.
constexpr std::size_t kPoolThreads = 32;
// The readers are short; a few threads keep the status answered while a
// listing of a slow folder takes its time.
constexpr std::size_t kReaderThreads = 4;

// Runs the work, turning an exception into the call's error.
void run_work(const std::string& name, const CommandWork& work, const ReplyFn& once) {
  try {
    work(once);
  } catch (const std::exception& e) {
    once(Error(e.what()).context("command " + name + " failed"));
  } catch (...) {
    once(Error("command " + name + " failed"));
  }
}

}  // namespace

struct Dispatcher::Impl {
  std::shared_ptr<Engine> engine;
  CommandHost host;
  GoogleCommands google;
  CommandThreads threads;
  StatusReplies status_replies;
  // Declared last: they go first, letting the calls in hand finish while
  // everything above still stands.
  WorkerPool pool{"tovara-task", kPoolThreads};
  WorkerPool readers{"tovara-read", kReaderThreads};
  WorkerPool command_thread{"tovara-cmd", 1};
};

Dispatcher::Dispatcher(std::shared_ptr<Engine> engine, CommandHost host)
    : Dispatcher(std::move(engine), std::move(host), google_hooks()) {}

Dispatcher::Dispatcher(std::shared_ptr<Engine> engine, CommandHost host, GoogleCommands google)
    : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->host = std::move(host);
  impl_->google = std::move(google);
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::dispatch_command(std::string_view name, std::optional<std::string_view> args_json, ReplyFn reply) {
  // Answered once whatever happens: work that ends without answering (or
  // is dropped unrun) answers the error of an unanswered call.
  ReplyFn once = answer_once(std::string(name), std::move(reply));
  const CommandEntry* entry = find_command(name);
  if (!entry) {
    once(Error("Command " + std::string(name) + " not found"));
    return;
  }
  if (entry->engine && !impl_->engine) {
    once(Error(engine_not_managed(name)));
    return;
  }

  CommandEnv env{
      .store = impl_->engine ? impl_->engine->store : LocalStore::from_environment(),
      .engine = entry->engine ? impl_->engine : nullptr,
      .host = &impl_->host,
      .google = &impl_->google,
      .threads = &impl_->threads,
      .status_replies = &impl_->status_replies,
  };

  Result<CommandWork> work = Error("");
  try {
    ArgReader args(name, args_json);
    work = entry->prepare(env, args);
  } catch (const std::exception& e) {
    work = Error(e.what()).context("command " + std::string(name) + " failed");
  }
  if (!work.ok()) {
    once(std::move(work).error());
    return;
  }

  std::string command(name);
  auto job = [command, work = std::move(*work), once] { run_work(command, work, once); };
  Status started;
  switch (entry->runs) {
    case Runs::kCommandThread:
      started = impl_->command_thread.submit(std::move(job));
      break;
    case Runs::kReader:
      started = impl_->readers.submit(std::move(job));
      break;
    case Runs::kPool:
      started = impl_->pool.submit(std::move(job));
      break;
    case Runs::kAtOnce:
      job();
      break;
  }
  if (!started.ok()) once(std::move(started).error().context("command " + command + " could not be started"));
}

bool Dispatcher::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  return impl_->command_thread.wait_idle(left()) && impl_->readers.wait_idle(left()) && impl_->pool.wait_idle(left()) &&
         impl_->threads.wait_idle(left());
}

}  // namespace tovara
