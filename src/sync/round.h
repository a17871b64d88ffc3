// Synchronisation rounds: every activated space once (sync_once), or one
// space as a confirmed run (sync_space). Both are single-flight through
// Engine.running: while one runs, another returns success at once without
// doing anything. A space whose ordinary run fails is previewed; when the
// preview would delete files or make a first baseline the space is held for
// the user's confirmation, and rounds leave it alone until a confirmed run
// (or pausing, leaving, deleting it) ends the hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/engine.h"

namespace tovara {

inline constexpr const char* kRoundErrors = "rodada com erros: ";
inline constexpr const char* kHoldMessage = "rodada barrada (apagaria/baseline) — aguardando confirmacao.";

// The ids of the activated spaces, in list order.
std::vector<std::string> activated_ids(const std::vector<ActiveSpace>& spaces);

// One round over the activated spaces; the outcome goes to the status record.
Status sync_once(Engine& engine);

// The confirmed run of one space, with the larger deletion allowance; it
// ends the space's hold whatever its outcome.
Status sync_space(Engine& engine, std::string_view id);

}  // namespace tovara
