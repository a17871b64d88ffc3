#include "sync/engine.h"

#include <system_error>
#include <utility>

#include "control/control_client.h"
#include "control/device_token.h"
#include "lock/lock_client.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tovara {
namespace {

std::filesystem::path gen_conf_of(const std::filesystem::path& app_dir) {
  return app_dir / "rclone.gen.conf";
}

std::function<std::optional<std::string>()> token_reader(
    std::function<std::optional<std::string>()> given) {
  if (given) return given;
  return [] { return tovara::device_token(); };
}

JsonValue preview_value(const Preview& p) {
  return JsonValue::object({{"to_remote", p.to_remote},
                            {"to_local", p.to_local},
                            {"deletes", p.deletes},
                            {"first", p.first},
                            {"error", p.error}});
}

JsonValue progress_value(const Progress& p) {
  return JsonValue::object({{"pct", p.pct}, {"files", p.files}});
}

JsonValue strings_value(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& s : items) out.push(s);
  return out;
}

JsonValue space_status_value(const SpaceStatus& s) {
  return JsonValue::object({
      {"id", s.id},
      {"name", s.name},
      {"kind", s.kind},
      {"backend_kind", s.backend_kind},
      {"encrypted", s.encrypted},
      {"local_path", s.local_path},
      {"remote_path", s.remote_path},
      {"configured", s.configured},
      {"activated", s.activated},
      {"needs_gdrive_auth", s.needs_gdrive_auth},
      {"pending", s.pending ? preview_value(*s.pending) : JsonValue()},
      {"progress", s.progress ? progress_value(*s.progress) : JsonValue()},
      {"members", strings_value(s.members)},
      {"owner", s.owner},
  });
}

}  // namespace

Engine::Engine(EngineParts parts)
    : app_dir(std::move(parts.app_dir)),
      gen_conf(gen_conf_of(app_dir)),
      fallback_base_conf(std::move(parts.fallback_base_conf)),
      control(std::move(parts.control)),
      lock(std::move(parts.lock)),
      acl(parts.acl ? std::move(parts.acl) : system_acl()),
      device_token(token_reader(std::move(parts.device_token))) {
  // Private folders (rclone.gen.conf holds credentials). Failures are left
  // for the writers of these folders to report.
  (void)create_dirs(app_dir / "filters", kPrivateDirMode);
  (void)create_dirs(app_dir / "workdirs", kPrivateDirMode);
  status.state = std::string(kStateIdle);
  status.paired = device_token().has_value();
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create() {
  EngineParts parts;
  parts.app_dir = app_data_dir();
  auto control = ControlClient::create();
  if (control.ok())
    parts.control = std::make_shared<ControlClient>(std::move(*control));
  else
    log::warn(log::kSync, "control plane off: " + control.error().text());
  // Built only now: a device paired later runs without edit locks until the
  // program starts again.
  auto lock = LockClient::create();
  if (lock.ok())
    parts.lock = std::make_shared<LockClient>(std::move(*lock));
  else
    log::warn(log::kSync, "lock desativado: " + lock.error().text());
  parts.acl = system_acl();
  return std::make_shared<Engine>(std::move(parts));
}

void set_status(Engine& engine, std::string_view state, std::optional<std::string> detail) {
  std::lock_guard lock(engine.status_mu);
  engine.status.state = std::string(state);
  engine.status.detail = std::move(detail);
}

SyncStatus status_snapshot(Engine& engine) {
  SyncStatus snap;
  {
    std::lock_guard lock(engine.status_mu);
    snap = engine.status;
  }
  snap.paired = engine.device_token().has_value();
  snap.held.clear();
  {
    std::lock_guard lock(engine.edits_mu);
    for (const auto& [key, entry] : engine.edits) snap.held.push_back(key);
  }
  snap.readonly.clear();
  {
    std::lock_guard lock(engine.read_only.mu);
    for (const auto& [key, path] : engine.read_only.entries) snap.readonly.push_back(key);
  }
  {
    std::lock_guard held_lock(engine.held_mu);
    std::lock_guard progress_lock(engine.progress_mu);
    for (auto& space : snap.spaces) {
      auto h = engine.held.find(space.id);
      space.pending = h == engine.held.end() ? std::nullopt : std::optional<Preview>(h->second);
      auto p = engine.progress.find(space.id);
      space.progress =
          p == engine.progress.end() ? std::nullopt : std::optional<Progress>(p->second);
    }
  }
  return snap;
}

void set_progress(Engine& engine, const std::string& space_id, std::uint32_t pct,
                  std::uint32_t files) {
  std::lock_guard lock(engine.progress_mu);
  engine.progress[space_id] = Progress{pct, files};
}

void clear_progress(Engine& engine, const std::string& space_id) {
  std::lock_guard lock(engine.progress_mu);
  engine.progress.erase(space_id);
}

std::string preview_to_json(const Preview& preview) { return to_json(preview_value(preview)); }

std::string progress_to_json(const Progress& progress) {
  return to_json(progress_value(progress));
}

std::string space_status_to_json(const SpaceStatus& space) {
  return to_json(space_status_value(space));
}

std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces) {
  JsonValue out = JsonValue::array();
  for (const auto& s : spaces) out.push(space_status_value(s));
  return to_json(out);
}

std::string sync_status_to_json(const SyncStatus& st) {
  JsonValue spaces = JsonValue::array();
  for (const auto& s : st.spaces) spaces.push(space_status_value(s));
  return to_json(JsonValue::object({
      {"state", st.state},
      {"last", st.last},
      {"last_changes", st.last_changes},
      {"conflicts", strings_value(st.conflicts)},
      {"detail", st.detail},
      {"paired", st.paired},
      {"held", strings_value(st.held)},
      {"readonly", strings_value(st.readonly)},
      {"spaces", std::move(spaces)},
  }));
}

}  // namespace tovara
