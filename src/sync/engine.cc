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

// The page's records are written straight into their text: the status is
// asked for every few seconds with every space in it, so it builds no
// value tree on the way.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put(std::string& out, std::string_view s) { append_json_string(out, s); }
void put(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, std::uint64_t n) { out += std::to_string(n); }

void put(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

void put(std::string& out, const Preview& p) {
  out += '{';
  put_key(out, "to_remote"), put(out, std::uint64_t{p.to_remote}), out += ',';
  put_key(out, "to_local"), put(out, std::uint64_t{p.to_local}), out += ',';
  put_key(out, "deletes"), put(out, std::uint64_t{p.deletes}), out += ',';
  put_key(out, "first"), put(out, p.first), out += ',';
  put_key(out, "error"), put(out, p.error);
  out += '}';
}

void put(std::string& out, const Progress& p) {
  out += '{';
  put_key(out, "pct"), put(out, std::uint64_t{p.pct}), out += ',';
  put_key(out, "files"), put(out, std::uint64_t{p.files});
  out += '}';
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v)
    put(out, *v);
  else
    out += "null";
}

void put(std::string& out, const SpaceStatus& s) {
  out += '{';
  put_key(out, "id"), put(out, std::string_view(s.id)), out += ',';
  put_key(out, "name"), put(out, std::string_view(s.name)), out += ',';
  put_key(out, "kind"), put(out, std::string_view(s.kind)), out += ',';
  put_key(out, "backend_kind"), put(out, std::string_view(s.backend_kind)), out += ',';
  put_key(out, "encrypted"), put(out, s.encrypted), out += ',';
  put_key(out, "local_path"), put(out, s.local_path), out += ',';
  put_key(out, "remote_path"), put(out, s.remote_path), out += ',';
  put_key(out, "configured"), put(out, s.configured), out += ',';
  put_key(out, "activated"), put(out, s.activated), out += ',';
  put_key(out, "needs_gdrive_auth"), put(out, s.needs_gdrive_auth), out += ',';
  put_key(out, "pending"), put(out, s.pending), out += ',';
  put_key(out, "progress"), put(out, s.progress), out += ',';
  put_key(out, "members"), put(out, s.members), out += ',';
  put_key(out, "owner"), put(out, std::string_view(s.owner));
  out += '}';
}

void put(std::string& out, const std::vector<SpaceStatus>& spaces) {
  out += '[';
  for (size_t i = 0; i < spaces.size(); ++i) {
    if (i) out += ',';
    put(out, spaces[i]);
  }
  out += ']';
}

template <class T>
std::string text_of(const T& record) {
  std::string out;
  put(out, record);
  return out;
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

std::string preview_to_json(const Preview& preview) { return text_of(preview); }

std::string progress_to_json(const Progress& progress) { return text_of(progress); }

std::string space_status_to_json(const SpaceStatus& space) { return text_of(space); }

std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces) { return text_of(spaces); }

std::string sync_status_to_json(const SyncStatus& st) {
  std::string out;
  out.reserve(256 + st.spaces.size() * 384);
  out += '{';
  put_key(out, "state"), put(out, std::string_view(st.state)), out += ',';
  put_key(out, "last"), put(out, st.last), out += ',';
  put_key(out, "last_changes"), put(out, std::uint64_t{st.last_changes}), out += ',';
  put_key(out, "conflicts"), put(out, st.conflicts), out += ',';
  put_key(out, "detail"), put(out, st.detail), out += ',';
  put_key(out, "paired"), put(out, st.paired), out += ',';
  put_key(out, "held"), put(out, st.held), out += ',';
  put_key(out, "readonly"), put(out, st.readonly), out += ',';
  put_key(out, "spaces"), put(out, st.spaces);
  out += '}';
  return out;
}

}  // namespace tovara
