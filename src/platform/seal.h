// Protection at rest for the user's secrets (device token, stored
// connections): AES-256-GCM with a random per-user key that is kept outside
// the data folder, so a copy of the data folder alone cannot be read.
//
// Sealed blob: 0xFF, a version byte (1), a 12-byte random nonce, the cipher
// text and the 16-byte tag. The first byte never occurs in UTF-8 text, so a
// file written in plain text by an older version is told apart from a blob.
//
// The key is 32 random bytes in the file "seal.key" of the key folder: the
// first one of $APPDATA/tovara-keys (when APPDATA is set and not empty;
// tests pin it that way), $XDG_DATA_HOME/tovara-keys (absolute only),
// $HOME/.local/share/tovara-keys. The folder is created 0700 and the key
// 0600 on the first seal; a key file that others could read, that another
// user owns or that is no plain file is refused, and so is a key folder that
// others could write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kSealKeyFolderName = "tovara-keys";
inline constexpr std::string_view kSealKeyFileName = "seal.key";

// The key folder of the current user, by the rule above.
Result<std::filesystem::path> seal_key_dir();

// Seals bytes with the key in `key_dir`, creating the key when there is none
// yet (two processes racing end up with the same key).
Result<std::string> seal(std::string_view plain, const std::filesystem::path& key_dir);
// The same with the current user's key folder.
Result<std::string> seal(std::string_view plain);

// The plain bytes of a blob sealed with the key in `key_dir`; none when the
// blob is not a sealed blob, was sealed with another key, is damaged, or the
// key is missing or refused. Never creates a key.
std::optional<std::string> unseal(std::string_view blob, const std::filesystem::path& key_dir);
std::optional<std::string> unseal(std::string_view blob);

// Whether the bytes are a sealed blob by their form (first byte and length);
// says nothing of whether they can be unsealed.
bool looks_sealed(std::string_view bytes);

// The text of a protected file: unsealed content when it unseals and is
// UTF-8; the file's own bytes when it does not unseal but is UTF-8 text (the
// plain form older versions wrote); none in every other case, also when the
// file cannot be read. Nothing is logged. The text is untrimmed.
std::optional<std::string> read_protected_file(const std::filesystem::path& path);

// Seals the bytes and replaces the file atomically with the blob, mode 0600.
// Fails with "gravar \"<path>\"" over the cause; when sealing fails nothing
// is written and the file keeps its content. The folder must exist.
Status write_protected_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tovara
