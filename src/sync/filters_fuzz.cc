// Arbitrary .gitignore and base configuration texts: the translations never
// crash, and every rule they give is one line with a sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/filters.h"
#include "sync/rclone_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& rule : tovara::gitignore_rules(text)) {
    if (rule.size() < 3 || (rule[0] != '+' && rule[0] != '-') || rule[1] != ' ') std::abort();
    if (rule.find('\n') != std::string::npos) std::abort();
  }
  std::string body = tovara::extract_r2_section(text);
  if (!body.empty() && body.back() != '\n') std::abort();
  return 0;
}
