#include "control/device_token.h"

#include <cstdlib>

#include "control/config_dir.h"
#include "platform/atomic_file.h"
#include "platform/seal.h"
#include "platform/text.h"

namespace tovara {

std::optional<std::string> device_token() {
  if (const char* env = std::getenv(kDeviceTokenEnv); env != nullptr && is_valid_utf8(env)) {
    std::string_view t = trim_white_space(env);
    if (!t.empty()) return std::string(t);
  }
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  auto text = read_protected_file(*dir / kDeviceTokenFileName);
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Status save_device_token(std::string_view token) {
  auto dir = TRY(config_dir());
  return write_protected_file(dir / kDeviceTokenFileName, trim_white_space(token));
}

Status delete_device_token() {
  auto dir = config_dir();
  if (!dir) return ok_status();
  return remove_file(*dir / kDeviceTokenFileName);
}

}  // namespace tovara
