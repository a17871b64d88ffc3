// The generated rclone configuration, rclone.gen.conf: the base remote "r2"
// with the account's R2 credentials, and per space its crypt remote, its
// Google Drive remote, or nothing (an unencrypted NAS space).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "sync/engine.h"

namespace tovara {

inline constexpr const char* kBaseConfEnv = "TOVARA_BASE_CONF";
inline constexpr const char* kBaseConfName = "base.conf";
inline constexpr const char* kR2CredsMissing = "creds R2 ([r2]) indisponíveis (nem local nem /config)";
inline constexpr const char* kR2CredsMissingCause = "creds R2 ([r2]) indisponíveis (sem .secrets local e sem /config)";
inline constexpr const char* kWriteGenConf = "gravar rclone.gen.conf";

// A secret's obscured form (rclone_obscure with the located rclone).
using Obscurer = std::function<Result<std::string>(std::string_view secret)>;

// The lines of the first "[r2]" section of a configuration text (header
// matched after trimming), each followed by a line feed; empty when there is
// none.
std::string extract_r2_section(std::string_view text);

// The base file that is read: TOVARA_BASE_CONF when set, else base.conf in
// app_dir when something exists there, else the fallback.
std::filesystem::path base_conf_path(const std::filesystem::path& app_dir, const std::filesystem::path& fallback);

// The body of the "[r2]" part: the base file's "[r2]" section when it has a
// non-blank one, else the account configuration of GET /config (when the
// engine has a control client), else the error kR2CredsMissing.
Result<std::string> r2_body(Engine& engine);

// Whether a root_folder_id is taken: 1 to 128 of A-Z a-z 0-9 _ -.
bool valid_gdrive_folder_id(std::string_view id);

// A value written after "key = " must stay on its line.
Status check_config_value(std::string_view what, std::string_view value);

// One crypt section (with its leading line feed).
Result<std::string> crypt_section(const Obscurer& obscure, std::string_view name, std::string_view remote,
                                  const SpaceConfig& config);

// The whole text for these spaces. `r2_body` is asked only when some space
// has the backend kind "r2"; spaces without settings in `configs` get no
// sections.
Result<std::string> build_rclone_config(const std::vector<ActiveSpace>& spaces,
                                        const std::unordered_map<std::string, SpaceConfig>& configs,
                                        const std::function<Result<std::string>()>& r2_body, const Obscurer& obscure);

// The sections of a text whose names end in "-{id}" (the remotes of one
// space), each after an empty line, their lines as they stand and each ended
// by a line feed.
std::string sections_of_space(std::string_view text, std::string_view id);

// Builds the text for `spaces` and writes it to engine.gen_conf atomically,
// mode 0600, in a 0700 folder — unless the file holds that text already. The
// crypt keys are obscured once each (engine.obscured), so the text of an
// unchanged list is the same at every refresh. The caller holds the refresh
// lock (this reads engine.configs).
Status write_rclone_config(Engine& engine, const std::string& rclone, const std::vector<ActiveSpace>& spaces)
    REQUIRES(engine.refresh_mu);

}  // namespace tovara
