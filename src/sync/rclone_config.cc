/*
 * Generates the text of rclone.gen.conf and writes it to disk. build_rclone_config goes through
 * the spaces in order and adds the "[r2]" part first when an R2 space needs it, then each space's
 * Drive and crypt sections. Obscuring of keys goes through a caller-supplied Obscurer, and every
 * value written after "key = " passes check_config_value first. write_rclone_config rebuilds the
 * sections of spaces whose settings are known. It copies the old file's sections for the rest,
 * makes the folder private, and replaces the file only when its text changed.
 */
#include "sync/rclone_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "control/control_client.h"
#include "control/google_client.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "rclone/rclone_tool.h"
#include "sync/remote_names.h"

namespace tovara {
namespace {

constexpr const char* kR2Header = "[r2]";

// "[]" also counts as a header; callers trim the line first, so indented headers such as "  [r2]
// " still match.
bool is_section_header(std::string_view trimmed_line) {
  return trimmed_line.size() >= 2 && trimmed_line.front() == '[' && trimmed_line.back() == ']';
}

// Starts with a line feed, so the section is separated from whatever precedes it. The token is
// written as given; build_rclone_config has already refused one that holds a line break.
std::string drive_section(const ActiveSpace& space, const SpaceConfig& config, const GoogleClient& google) {
  std::string out = "\n[" + drive_remote_name(space.id) + "]\n";
  out += "type = drive\n";
  out += "scope = drive\n";
  out += "token = " + space.gdrive_token + "\n";
  // The token was issued to the program's client, and only that client
  // can renew it.
  if (google.configured()) {
    out += "client_id = " + google.id + "\n";
    if (!google.secret.empty()) out += "client_secret = " + google.secret + "\n";
  }
  // A folder id that fails the rule is left out silently rather than failing the build, so the
  // remote then has no root_folder_id line.
  if (config.gdrive_folder_id && valid_gdrive_folder_id(*config.gdrive_folder_id))
    out += "root_folder_id = " + *config.gdrive_folder_id + "\n";
  return out;
}

// The folder that holds rclone.gen.conf is private: only its owner may list
// or enter it.
void make_private(const std::filesystem::path& dir) {
  // Only a folder owned by the effective user and open to group or others is changed, and only the
  // owner bits are kept, e.g. 0755 becomes 0700. A failing stat or chmod is ignored.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

// Lines between the first "[r2]" header and the next header are kept untrimmed. Headers of other
// sections seen before it only keep "inside" false, and a second "[r2]" is never reached because
// the first following header breaks the loop.
std::string extract_r2_section(std::string_view text) {
  std::string body;
  bool inside = false;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_white_space(line);
    if (is_section_header(t)) {
      if (inside) break;
      inside = t == kR2Header;
      continue;
    }
    if (inside) {
      body += line;
      body += '\n';
    }
  }
  return body;
}

std::filesystem::path base_conf_path(const std::filesystem::path& app_dir, const std::filesystem::path& fallback) {
  const char* env = std::getenv(kBaseConfEnv);
  // A set variable wins even when it names no file: the read then fails and r2_body goes to the
  // account configuration, not to base.conf.
  if (env && is_valid_utf8(env)) return std::filesystem::path(env);
  auto local = app_dir / kBaseConfName;
  std::error_code ec;
  // An error while checking counts as absent, so the fallback is used.
  if (std::filesystem::exists(local, ec)) return local;  // any kind of entry
  return fallback;
}

Result<std::string> r2_body(Engine& engine) {
  auto base = read_file(base_conf_path(engine.app_dir, engine.fallback_base_conf));
  // A base file that cannot be read, is not UTF-8, or whose "[r2]" section is blank or missing all
  // fall through alike; a blank section does not send the search on to another base file.
  if (base.ok() && is_valid_utf8(*base)) {
    std::string body = extract_r2_section(*base);
    if (!trim_white_space(body).empty()) return body;
  }
  if (engine.control) {
    // An empty answer from the control client ends in the credentials error like a missing client.
    if (auto conf = engine.control->account_config()) return *conf;
  }
  return Error(kR2CredsMissingCause).context(kR2CredsMissing);
}

bool valid_gdrive_folder_id(std::string_view id) { return is_plain_name(id); }

Status check_config_value(std::string_view what, std::string_view value) {
  // A line break would end the "key = value" line and let the rest of the
  // value add keys or sections of its own. The value itself may be a
  // secret, so it is not repeated in the message.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return Error(std::string(what) + " contém quebra de linha");
  return ok_status();
}

Result<std::string> crypt_section(const Obscurer& obscure, std::string_view name, std::string_view remote,
                                  const SpaceConfig& config) {
  // The remote is checked before any key is obscured, so a bad remote costs no rclone call.
  TRY(check_config_value("o remoto", remote));
  std::string password = TRY(obscure(config.crypt_key));
  TRY(check_config_value("a senha ofuscada", password));
  std::string out = "\n[" + std::string(name) + "]\n";
  out += "type = crypt\n";
  out += "filename_encryption = standard\n";
  out += "directory_name_encryption = true\n";
  out += "remote = " + std::string(remote) + "\n";
  out += "password = " + password + "\n";
  // A salt that is present but empty still yields a password2 line.
  if (config.crypt_salt) {
    std::string password2 = TRY(obscure(*config.crypt_salt));
    TRY(check_config_value("a segunda senha ofuscada", password2));
    out += "password2 = " + password2 + "\n";
  }
  return out;
}

Result<std::string> build_rclone_config(const std::vector<ActiveSpace>& spaces,
                                        const std::unordered_map<std::string, SpaceConfig>& configs,
                                        const std::function<Result<std::string>()>& r2_body, const Obscurer& obscure) {
  std::string out;
  bool any_r2 = false;
  // Decided before the loop so the R2 body is fetched at most once, and not at all when no space
  // has the kind "r2".
  for (const auto& s : spaces) any_r2 = any_r2 || s.backend_kind == kBackendR2;
  if (any_r2) {
    std::string body = TRY(r2_body());
    out += std::string(kR2Header) + "\n" + body + "\n";
  }
  for (const auto& space : spaces) {
    auto it = configs.find(space.id);
    // Space order gives section order, so the same list and settings always give the same text.
    if (it == configs.end()) continue;
    const SpaceConfig& config = it->second;
    // Wraps an error with the space id so a failure names the space without repeating the value.
    auto in_space = [&](Status st) -> Status { return std::move(st).context("configuração do espaço " + space.id); };
    if (space.backend_kind == kBackendGdrive) {
      TRY(in_space(check_config_value("o token do Drive", space.gdrive_token)));
      TRY(in_space(check_config_value("a pasta do Drive", space.gdrive_subpath)));
      out += drive_section(space, config, build_google_client());
      if (space.encrypted) {
        out += TRY(crypt_section(obscure, drive_crypt_remote_name(space.id),
                                 drive_remote_name(space.id) + ":" + space.gdrive_subpath, config));
      }
    } else if (space.backend_kind == kBackendNas) {
      // An unencrypted NAS space adds nothing: its path is used directly.
      if (space.encrypted) out += TRY(crypt_section(obscure, nas_crypt_remote_name(space.id), space.nas_path, config));
    } else {
      // Every other kind is R2, always encrypted.
      out += TRY(crypt_section(obscure, r2_crypt_remote_name(space.id), "r2:tovara/" + config.r2_prefix, config));
    }
  }
  return out;
}

// The suffix "-{id}]" matches every section of the space, not just the first, e.g. for id "abc"
// both "[s1-abc]" and "[crypt-abc]" but not "[s1-abcd]". Each match starts with a line feed so it
// is detached from the text before it.
std::string sections_of_space(std::string_view text, std::string_view id) {
  const std::string suffix = "-" + std::string(id) + "]";
  std::string out;
  bool inside = false;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_white_space(line);
    if (is_section_header(t)) {
      inside = t.ends_with(suffix);
      if (inside) out += "\n";
    }
    if (inside) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

Status write_rclone_config(Engine& engine, const std::string& rclone, const std::vector<ActiveSpace>& spaces) {
  // A space whose settings could not be fetched this time and were never
  // fetched by this process keeps the sections the file has for it.
  std::vector<ActiveSpace> built;
  std::vector<std::string> kept;
  for (const auto& space : spaces) {
    // A space marked unavailable whose settings this process fetched earlier is rebuilt from those
    // settings instead of copied.
    if (space.unavailable && !engine.configs.contains(space.id)) kept.push_back(space.id);
    else built.push_back(space);
  }
  // The R2 body is read lazily through the lambda. A failure here returns before any write, so the
  // old file stays as it was.
  std::string text = TRY(build_rclone_config(
      built, engine.configs, [&] { return r2_body(engine); },
      engine.obscured.obscurer([&](std::string_view secret) { return rclone_obscure(rclone, secret); })));
  if (!kept.empty()) {
    auto before = read_file(engine.gen_conf);
    // When the old file cannot be read, the kept spaces lose their sections in the new text.
    if (before.ok())
      for (const auto& id : kept) text += sections_of_space(*before, id);
  }
  TRY_CTX(create_dirs(engine.app_dir, kPrivateDirMode), kWriteGenConf);
  // Needed when the folder already existed with wider permissions, for example 0755.
  make_private(engine.app_dir);
  // Text identical to the file's leaves it untouched, so refreshes that change nothing keep the
  // same file.
  TRY_CTX(write_file_if_changed(engine.gen_conf, text, kSecretFileMode), kWriteGenConf);
  // Without the file the next process obscures again; this one still has
  // the forms.
  if (Status kept = engine.obscured.save(); !kept.ok())
    log::warn(log::kSync, "guardar senhas ofuscadas", {{"error", kept.error()}});
  return ok_status();
}

}  // namespace tovara
