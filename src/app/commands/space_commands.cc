/*
 * Builds the sync, space, connection and subfolder commands. Each prepare_ function reads its
 * arguments through ArgReader; some also call need_control. A failure in either returns an error
 * before any work exists. Otherwise it gives answer_with a closure holding the moved argument
 * values and whichever of the engine, the store or the thread set it uses; the reply comes from
 * running that closure. sync_now, space_activate and space_confirm hand their sync to env.threads
 * under a prefix and answer with the outcome of starting it, not of the sync.
 */
#include "app/commands/space_commands.h"

#include "app/commands/command_threads.h"
#include "app/commands/status_replies.h"
#include "app/commands/subfolders.h"
#include "control/connections_file.h"
#include "control/local_records.h"
#include "control/space_records.h"
#include "sync/engine.h"
#include "sync/operations.h"
#include "sync/round.h"

namespace tovara {

Result<CommandWork> prepare_sync_status(const CommandEnv& env, ArgReader&) {
  return answer_with([engine = env.engine, replies = env.status_replies]() -> CommandReply {
    // Without status_replies each call serialises a fresh snapshot; with it, json_of produces the
    // text from the snapshot.
    if (!replies) return sync_status_to_json(status_snapshot(*engine));
    return *replies->json_of(status_snapshot(*engine));
  });
}

Result<CommandWork> prepare_sync_now(const CommandEnv& env, ArgReader&) {
  // The reply only says whether threads->start accepted the round, never how the round ended.
  return answer_with([engine = env.engine, threads = env.threads]() -> CommandReply {
    // A round already under way makes this one return at once, unseen.
    return null_or(threads->start(kSyncNowPrefix, [engine] { return sync_once(*engine); }));
  });
}

Result<CommandWork> prepare_list_spaces(const CommandEnv& env, ArgReader&) {
  return answer_with([engine = env.engine]() -> CommandReply { return space_statuses_to_json(list_spaces(*engine)); });
}

Result<CommandWork> prepare_create_space(const CommandEnv& env, ArgReader& args) {
  // All six keys are read, in this order, before need_control. So a call missing gdriveFolderId is
  // refused for that key even with no control client, and only fully valid arguments reach the
  // control check.
  std::string name = TRY(args.text("name"));
  std::string kind = TRY(args.text("kind"));
  std::vector<std::string> folders = TRY(args.texts("folders"));
  std::string backend_kind = TRY(args.text("backendKind"));
  bool encrypted = TRY(args.flag("encrypted"));
  std::string gdrive_folder_id = TRY(args.text("gdriveFolderId"));
  TRY(need_control(env));
  // The closure owns the moved arguments until it runs, and the caller's copies are gone by then.
  return answer_with([engine = env.engine, name = std::move(name), kind = std::move(kind), folders = std::move(folders),
                      backend_kind = std::move(backend_kind), encrypted,
                      gdrive_folder_id = std::move(gdrive_folder_id)]() -> CommandReply {
    // An error from create_space becomes the reply as it is.
    SpaceMeta made = TRY(create_space(*engine, name, kind, folders, backend_kind, encrypted, gdrive_folder_id));
    return space_meta_to_json(made);
  });
}

Result<CommandWork> prepare_set_space_path(const CommandEnv& env, ArgReader& args) {
  // Keys are read as id, local, connectionId, subpath, and the first missing one is named in the
  // refusal. No control client is needed.
  std::string id = TRY(args.text("id"));
  std::string local = TRY(args.text("local"));
  std::string connection_id = TRY(args.text("connectionId"));
  std::string subpath = TRY(args.text("subpath"));
  return answer_with([engine = env.engine, id = std::move(id), local = std::move(local),
                      connection_id = std::move(connection_id), subpath = std::move(subpath)]() -> CommandReply {
    return null_or(set_space_path(*engine, id, local, connection_id, subpath));
  });
}

Result<CommandWork> prepare_add_connection(const CommandEnv& env, ArgReader& args) {
  std::string kind = TRY(args.text("kind"));
  std::string label = TRY(args.text("label"));
  std::string token = TRY(args.text("token"));
  std::string nas_root = TRY(args.text("nasRoot"));
  return answer_with([engine = env.engine, kind = std::move(kind), label = std::move(label), token = std::move(token),
                      nas_root = std::move(nas_root)]() -> CommandReply {
    // The reply is the view connection_view_of makes of the new connection, not the record itself.
    Connection made = TRY(add_connection(*engine, kind, label, token, nas_root));
    return connection_view_to_json(connection_view_of(made));
  });
}

Result<CommandWork> prepare_list_connections(const CommandEnv& env, ArgReader&) {
  // Reads env.store rather than the engine. The dispatch tests show it answering with no engine,
  // and while a round holds the engine's locks, from the engine's store.
  return answer_with([store = env.store]() -> CommandReply {
    return connection_views_to_json(connection_views(load_connections(store)));
  });
}

Result<CommandWork> prepare_remove_connection(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  return answer_with(
      [engine = env.engine, id = std::move(id)]() -> CommandReply { return null_or(remove_connection(*engine, id)); });
}

Result<CommandWork> prepare_space_activate(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  return answer_with([engine = env.engine, threads = env.threads, id = std::move(id)]() -> CommandReply {
    // If marking the space active fails, that error is the reply and no sync starts.
    TRY(set_space_active(*engine, id, true));
    // sync_space runs on its own thread, so the reply is null as soon as it has started.
    return null_or(threads->start(kActivatePrefix, [engine, id] { return sync_space(*engine, id); }));
  });
}

Result<CommandWork> prepare_space_confirm(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  return answer_with([engine = env.engine, threads = env.threads, id = std::move(id)]() -> CommandReply {
    // Only what this process showed is confirmed; anything else is said,
    // never answered as done.
    switch (TRY(prepare_confirmation(*engine, id))) {
      // kHeldNow and kNothing each become an error reply and start no sync; only kHeldHere goes on
      // to start sync_space.
      case Confirmation::kHeldNow:
        return Error(std::string(kConfirmShownAgain));
      case Confirmation::kNothing:
        return Error(std::string(kNothingToConfirm));
      case Confirmation::kHeldHere:
        break;
    }
    return null_or(threads->start(kConfirmPrefix, [engine, id] { return sync_space(*engine, id); }));
  });
}

Result<CommandWork> prepare_space_pause(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  return answer_with([engine = env.engine, id = std::move(id)]() -> CommandReply {
    // For an id with no entry this still answers null, as the dispatch tests show.
    return null_or(set_space_active(*engine, id, false));
  });
}

Result<CommandWork> prepare_delete_space(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  // As in create_space, the id is checked before the control client, so a missing id is named
  // first.
  TRY(need_control(env));
  return answer_with(
      [engine = env.engine, id = std::move(id)]() -> CommandReply { return null_or(delete_space(*engine, id)); });
}

Result<CommandWork> prepare_leave_space(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  // The same order as delete_space: the id first, then the control client.
  TRY(need_control(env));
  return answer_with(
      [engine = env.engine, id = std::move(id)]() -> CommandReply { return null_or(leave_space(*engine, id)); });
}

Result<CommandWork> prepare_list_subfolders(const CommandEnv&, ArgReader& args) {
  std::string path = TRY(args.text("path"));
  // Uses neither engine nor store, so it answers without an engine. The dispatch tests show both
  // an empty path and a missing folder answering [].
  return answer_with([path = std::move(path)]() -> CommandReply {
    JsonValue names = JsonValue::array();
    // A failure of collect_subfolders leaves the loop at once and becomes the reply.
    for (auto& name : TRY(collect_subfolders(path))) names.push(std::move(name));
    return to_json(names);
  });
}

}  // namespace tovara
