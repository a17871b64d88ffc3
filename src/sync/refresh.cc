#include "sync/refresh.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "control/connections_file.h"
#include "control/control_client.h"
#include "control/device_token.h"
#include "control/spaces_file.h"
#include "platform/atomic_file.h"
#include "platform/folder_paths.h"
#include "platform/log.h"
#include "platform/seal.h"
#include "platform/text.h"
#include "sync/bisync_run.h"
#include "sync/engine.h"
#include "sync/filters.h"
#include "sync/rclone_config.h"
#include "sync/rclone_path.h"
#include "sync/remote_names.h"

namespace tovara {
namespace {

constexpr std::size_t kMaxSpaceIdLength = 128;

// What one listed space comes to on this device.
struct Derived {
  std::optional<std::string> local;
  std::string subpath;
  std::string connection_id;
  std::optional<Connection> connection;
  std::string nas_path;
  std::string gdrive_token;
  bool activated = false;
  bool configured = false;
  bool needs_gdrive_auth = false;
};

// What reads as empty in a refresh without being empty — a refusal of the
// service, a state file that cannot be read — is logged, each text once per
// refresh, so a revoked device or a damaged file shows in the log.
class RefreshWarnings {
 public:
  void warn(const std::string& text) {
    if (seen_.insert(text).second) log::warn(log::kSync, text);
  }
  void refusal(std::string_view what, const std::optional<std::string>& refusal) {
    if (refusal) warn("GET " + std::string(what) + " recusado: " + *refusal);
  }
  void unreadable(const Error& error) { warn("lido como vazio: " + error.text()); }

 private:
  std::set<std::string> seen_;
};

Derived derive(const LocalStore& store, const SpaceMeta& meta, const SpacePathsMap& paths, RefreshWarnings& warnings) {
  Derived d;
  auto entry = paths.find(meta.id);
  if (entry != paths.end()) {
    // A folder stored as typed before folders were checked: "~" is the home
    // folder, and a relative one is never taken against the working folder.
    if (!entry->second.local.empty()) {
      if (auto local = local_folder_of(entry->second.local, meta.name); local.ok()) d.local = std::move(*local);
      else warnings.warn("pasta local ignorada (" + meta.id + "): " + local.error().text());
    }
    d.subpath = entry->second.subpath;
    d.connection_id = entry->second.connection_id;
    d.activated = entry->second.activated;
    if (!entry->second.connection_id.empty()) {
      auto found = read_connection_by_id(store, entry->second.connection_id);
      if (found.ok()) d.connection = std::move(*found);
      else warnings.unreadable(found.error());
    }
  }
  // A subfolder stored before subfolders were checked may point outside its
  // connection ("../x", "/x"): such a space syncs nowhere until it is set
  // again.
  const bool inside = stays_inside(d.subpath);
  const bool uses_subpath = meta.backend_kind == kBackendNas || meta.backend_kind == kBackendGdrive;
  if (!inside && uses_subpath)
    warnings.warn("pasta dentro da conexão ignorada (" + meta.id + "): " + std::string(kSubfolderOutside));
  if (meta.backend_kind == kBackendNas && inside && d.connection && !d.connection->nas_root.empty()) {
    // A NAS root stored as typed is read as the local folder it names.
    auto root = local_folder_of(d.connection->nas_root, "NAS");
    if (root.ok()) {
      std::filesystem::path joined = *root;
      if (!d.subpath.empty()) joined /= d.subpath;
      d.nas_path = utf8_lossy(joined.native());
    } else {
      warnings.warn("raiz do NAS ignorada (" + d.connection->id + "): " + root.error().text());
    }
  }
  if (meta.backend_kind == kBackendGdrive && d.connection) d.gdrive_token = d.connection->gdrive_token;
  if (d.local) {
    if (meta.backend_kind == kBackendNas) d.configured = d.connection.has_value() && !d.nas_path.empty();
    else if (meta.backend_kind == kBackendGdrive)
      d.configured = d.connection.has_value() && !d.gdrive_token.empty() && inside;
    else d.configured = true;
  }
  d.needs_gdrive_auth = meta.backend_kind == kBackendGdrive && d.gdrive_token.empty();
  return d;
}

// The values of a space that end up in rclone.gen.conf: each must stay on
// its "key = value" line.
Status check_space_values(const ActiveSpace& space, const SpaceConfig& config) {
  bool crypt = true;
  if (space.backend_kind == kBackendGdrive) {
    TRY(check_config_value("o token do Drive", space.gdrive_token));
    crypt = space.encrypted;
    if (crypt) TRY(check_config_value("a pasta do Drive", space.gdrive_subpath));
  } else if (space.backend_kind == kBackendNas) {
    crypt = space.encrypted;
    if (crypt) TRY(check_config_value("o caminho do NAS", space.nas_path));
  } else {
    TRY(check_config_value("o prefixo r2_prefix", config.r2_prefix));
  }
  if (crypt) {
    TRY(check_config_value("a chave de criptografia", config.crypt_key));
    if (config.crypt_salt) TRY(check_config_value("o sal de criptografia", *config.crypt_salt));
  }
  return ok_status();
}

std::set<std::string> local_roots(const std::vector<ActiveSpace>& spaces) {
  std::set<std::string> roots;
  for (const auto& s : spaces) roots.insert(s.local.string());
  return roots;
}

Error unreadable_state_file(std::string_view name, const Error& why) {
  // The readers name the file already, as the outermost context.
  std::vector<std::string> chain = why.chain();
  if (!chain.empty() && chain.front() == name) chain.erase(chain.begin());
  std::string reason;
  for (const auto& part : chain) reason += (reason.empty() ? "" : ": ") + part;
  return Error(reason.empty() ? std::string("?") : reason)
      .context(std::string(kUnreadableKept))
      .context(std::string(name));
}

// The record a space keeps while its storage settings cannot be fetched.
ActiveSpace unavailable_space(const Engine& engine, const SpaceMeta& meta, const Derived& d, const Error& why) {
  ActiveSpace space;
  if (auto before = engine.spaces.find(meta.id)) {
    space = std::move(*before);
  } else {
    space.id = meta.id;
    space.local = *d.local;
    space.backend_kind = meta.backend_kind;
    space.workdir = space_workdir(engine, meta.id);
    space.encrypted = meta.encrypted;
  }
  space.name = meta.name;
  space.activated = d.activated;
  space.unavailable = "config falhou: " + why.text();
  return space;
}

// The name a space had when this device last ran it (its working folder
// keeps it), else the name of its local folder.
std::string last_known_name(const Engine& engine, const std::string& id, const std::string& local) {
  if (auto before = engine.spaces.find(id)) return before->name;
  if (auto kept = kept_space_name(engine, id)) return *kept;
  return std::filesystem::path(local).filename().string();
}

// Why the service could not be reached, as the page words it elsewhere
// ("rede {request}: {the HTTP client's reason, with the service's
// address}"), when a request never got an answer; none for an answer that
// could not be read.
std::optional<std::string> unreachable_service(const Error& error) {
  // "rede GET /spaces: sem conexão com o serviço em http://...".
  std::string text = error.text();
  if (!text.starts_with("rede ")) return std::nullopt;
  return text;
}

}  // namespace

bool valid_space_id(std::string_view id) { return is_plain_name(id, kMaxSpaceIdLength); }

Status check_state_files(const Engine& engine) {
  const char* env = std::getenv(kDeviceTokenEnv);
  bool token_from_env = env != nullptr && !trim_white_space(env).empty();
  if (auto path = engine.store.file(kDeviceTokenFileName); path && !token_from_env) {
    auto bytes = read_file_if_exists(*path);
    if (!bytes.ok()) return unreadable_state_file(kDeviceTokenFileName, bytes.error());
    if (bytes->has_value()) {
      auto text = read_protected_file(*path);
      if (!text || trim_white_space(*text).empty())
        return unreadable_state_file(kDeviceTokenFileName, Error("o conteúdo protegido não pôde ser aberto"));
    }
  }
  if (auto read = read_space_paths(engine.store); !read.ok())
    return unreadable_state_file(kSpacesFileName, read.error());
  if (auto read = read_connections(engine.store); !read.ok())
    return unreadable_state_file(kConnectionsFileName, read.error());
  return ok_status();
}

Status refresh_spaces(Engine& engine) {
  // One refresh at a time: the tick and a command may both ask for one, and
  // two must never write the same filter file or rclone.gen.conf together.
  MutexLock serial(engine.refresh_mu);
  if (!engine.control) return ok_status();
  TRY(check_state_files(engine));
  if (!engine.device_token()) return ok_status();

  RefreshWarnings warnings;
  std::optional<std::string> refusal;
  auto answer = engine.control->list_spaces(&refusal);
  // The service out of reach is said in the status record, whoever asked
  // for this refresh (the tick's, every minute or less, idle or not).
  engine.status.set_service_problem(answer.ok() ? std::nullopt : unreachable_service(answer.error()));
  if (!answer.ok()) return std::move(answer).error().context(kListSpacesContext);
  std::vector<SpaceMeta> listed = std::move(*answer);
  if (refusal) {
    // A refusal is no list (it would read as no spaces at all): the device
    // was revoked, or its token is not the service's. Everything here
    // stays as it was until it is paired again.
    engine.device_refused.store(true);
    return Error(std::string(kSpacesRefused) + *refusal);
  }
  engine.device_refused.store(false);
  SpacePathsMap paths;
  if (auto read = read_space_paths(engine.store); read.ok()) paths = std::move(*read);
  else warnings.unreadable(read.error());

  std::vector<SpaceStatus> statuses;
  std::vector<ActiveSpace> actives;
  for (const SpaceMeta& meta : listed) {
    // The id becomes a file name, a section name and a remote name.
    if (!valid_space_id(meta.id)) {
      log::warn(log::kSync, "espaço ignorado: id inválido", {{"space", debug_quoted(meta.id)}});
      continue;
    }
    Derived d = derive(engine.store, meta, paths, warnings);

    {
      SpaceStatus st;
      st.id = meta.id;
      st.name = meta.name;
      st.kind = meta.kind;
      st.backend_kind = meta.backend_kind;
      st.encrypted = meta.encrypted;
      st.local_path = d.local;
      if (meta.backend_kind == kBackendNas && !d.nas_path.empty()) st.remote_path = d.nas_path;
      st.configured = d.configured;
      st.activated = d.activated;
      st.needs_gdrive_auth = d.needs_gdrive_auth;
      st.pending = engine.held.find(meta.id);
      for (const auto& m : meta.members) st.members.push_back(m.person);
      st.owner = meta.owner;
      st.subpath = d.subpath;
      st.connection_id = d.connection_id;
      statuses.push_back(std::move(st));
    }
    if (!d.configured) continue;

    auto config = engine.control->space_config(meta.id, &refusal);
    warnings.refusal("/spaces/config", refusal);
    if (!config.ok()) {
      log::warn(log::kSync, "config falhou", {{"space", meta.id}, {"error", config.error()}});
      actives.push_back(unavailable_space(engine, meta, d, config.error()));
      continue;
    }

    ActiveSpace space;
    space.id = meta.id;
    space.name = meta.name;
    space.local = *d.local;
    space.backend_kind = meta.backend_kind;
    space.nas_path = d.nas_path;
    space.gdrive_token = d.gdrive_token;
    space.gdrive_subpath = d.subpath.empty() ? config->r2_prefix : d.subpath;
    space.remote = space_remote(meta.backend_kind, meta.encrypted, meta.id, d.nas_path, space.gdrive_subpath);
    space.workdir = space_workdir(engine, meta.id);
    space.encrypted = meta.encrypted;
    space.activated = d.activated;

    if (Status values = check_space_values(space, *config); !values.ok()) {
      log::warn(log::kSync, "config inválida", {{"space", meta.id}, {"error", values.error()}});
      continue;
    }

    std::error_code ec;
    space.local_made = std::filesystem::create_directories(space.local, ec);
    // Made by an earlier refresh (the tick's) and still empty: still so.
    if (!space.local_made) {
      auto before = engine.spaces.find(meta.id);
      std::error_code empty_ec;
      space.local_made = before && before->local_made && before->local == space.local &&
                         std::filesystem::is_empty(space.local, empty_ec) && !empty_ec;
    }
    if (ec) {
      log::warn(log::kSync, "criar pasta local",
                {{"space", meta.id}, {"local", space.local}, {"error", os_error_text(ec.value())}});
    }

    auto plan = plan_filter_file(engine.app_dir, meta.id, meta.kind, space.local, config->folders);
    if (!plan.ok()) {
      log::warn(log::kSync, "config inválida", {{"space", meta.id}, {"error", plan.error()}});
      continue;
    }
    TRY(write_filter_plan(*plan));
    space.filter_file = plan->filter_file;
    actives.push_back(std::move(space));

    engine.configs.insert_or_assign(meta.id, std::move(*config));
  }

  // Spaces set up here that the service no longer lists: shown as removed,
  // with nothing local touched, until they are forgotten here.
  for (const auto& [id, entry] : paths) {
    if (!valid_space_id(id) || entry.local.empty()) continue;
    if (std::any_of(listed.begin(), listed.end(), [&, id = id](const SpaceMeta& m) { return m.id == id; })) continue;
    SpaceStatus st;
    st.id = id;
    st.name = last_known_name(engine, id, entry.local);
    st.local_path = entry.local;
    st.activated = entry.activated;
    st.removed = true;
    st.subpath = entry.subpath;
    st.connection_id = entry.connection_id;
    statuses.push_back(std::move(st));
  }

  std::string rclone = TRY(rclone_path(engine));
  // Built and written under the refresh lock alone: the rounds, the watcher
  // and the status keep reading the published list meanwhile. A space whose
  // settings could not be fetched keeps the section it had (its settings
  // are kept from before, or its sections are copied from the file).
  TRY(write_rclone_config(engine, rclone, actives));

  // The generation moves only once the new list is there to be read: the
  // watcher reads the generation and then the list, and must never arm the
  // old folders for a new generation (a new space would go unwatched until
  // the next change of folders).
  const std::set<std::string> roots = local_roots(actives);
  const std::vector<ActiveSpace> before = engine.spaces.replace(std::move(actives));
  if (roots != local_roots(before)) engine.generation.fetch_add(1);
  engine.status.set_spaces(std::move(statuses));
  return ok_status();
}

}  // namespace tovara
