// Spaces as the service keeps them and who may see them: the owner and the
// members who accepted an invitation. Another account's space does not
// exist for the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "request.h"

namespace tovara::service {

enum class Access { none, member, owner };

Access space_access(Conn& conn, std::int64_t account_id, const std::string& space_id);

// The space as the service lists it (id, name, kind, r2_prefix,
// backend_kind, encrypted, folders, owner, members); nullopt when missing.
std::optional<Json> space_meta(Conn& conn, const std::string& space_id);

// After a secret (a space's key) has been deleted: the write-ahead log,
// which still holds the pages it was on, is copied into the database (where
// secure_delete has overwritten it) and emptied. Best effort: a reader that
// holds an old snapshot leaves the log for the next checkpoint.
void checkpoint_deleted_secrets(Conn& conn);

}  // namespace tovara::service
