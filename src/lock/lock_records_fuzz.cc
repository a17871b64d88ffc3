// Fuzzes the readers of the edit-lock replies.
#include <cstdint>
#include <string_view>

#include "lock/lock_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovara::deserialize_status_resp(text);
  (void)tovara::deserialize_op_resp(text);
  return 0;
}
