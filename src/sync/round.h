// Synchronisation rounds: every activated space once (sync_once), or one
// space as a confirmed run (sync_space). Both are single-flight through
// Engine.running: a round asked for while another runs returns success at
// once without doing anything; a confirmed run waits for it. A space whose
// run stops for its person (deletions, a new baseline, an emptied folder)
// is previewed and held with what the confirmation would do, and rounds
// leave it alone until a confirmed run (or pausing, leaving, deleting it)
// ends the hold; a hold that would show nothing is no question, and the
// space runs as confirmed at once. Every other failure, and every file that
// fails on its own, is the round's error, named by space.
#pragma once

#include <optional>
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

// The lock file in the data folder that a round or confirmed run holds
// (flock) for its whole length, so that two processes of one device (the
// desktop program and a one-shot mode, say) never run its spaces at once.
inline constexpr const char* kRoundLockName = "round.lock";
inline constexpr const char* kRoundLockContext = "trava da rodada";

// What a round met that did not stop it.
struct RoundNotes {
  // The refresh failed; the round ran the spaces it already knew.
  std::optional<Error> refresh_error;
};

// One round over the activated spaces; the outcome goes to the status record.
// A round that returns at once because another one runs (here or in
// another process) sets the wake flag again, so the changes that woke it
// are synchronised by a later round.
Status sync_once(Engine& engine, RoundNotes* notes = nullptr);

// The confirmed run of one space: it lets through what the space's hold
// showed, and holds it again with a fresh preview when there is more now;
// it ends the old hold whatever its outcome. Asked for while a round or run
// is under way, it waits for that one to end and then runs.
Status sync_space(Engine& engine, std::string_view id);

// What a confirmation of a space finds in this process.
enum class Confirmation {
  kHeldHere,  // held here, with what its person saw: sync_space lets it through
  kHeldNow,   // was not held here: held now with the preview of now, to be looked at first
  kNothing,   // not held, and the preview of now has nothing to confirm
};
inline constexpr const char* kConfirmPreviewFailed = "prévia da confirmação";

// Before a confirmation runs: a space held here is confirmed as it was
// shown. One not held here (held by another process of this computer, or
// before this process started) is previewed now and held with what the
// preview shows, or there is nothing to confirm; nothing is let through
// that the person did not see. A preview that fails is the error.
Result<Confirmation> prepare_confirmation(Engine& engine, std::string_view id);

}  // namespace tovara
