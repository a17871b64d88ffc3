// The program's modes, chosen from the command line: one synchronisation
// round (--sync-once, which wins), one read-only reset (--enforce-once), or
// the windowed program (every other command line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/engine_records.h"

namespace tovara {

inline constexpr const char* kSyncOnceFlag = "--sync-once";
inline constexpr const char* kEnforceOnceFlag = "--enforce-once";
inline constexpr const char* kEnforceOk = "ENFORCE OK";
inline constexpr const char* kHeldPrefix = "aguardando confirmacao: ";

enum class Mode { kSyncOnce, kEnforceOnce, kWindowed };

// Flags are whole, exact arguments, wherever they stand (the program's own
// path, first, takes part like any other argument).
Mode choose_mode(const std::vector<std::string>& args);

// The line --sync-once writes on standard error for a space held for
// confirmation: "aguardando confirmacao: {name}: envia {n} · baixa {n} ·
// apaga {n}".
std::string held_line(std::string_view name, const Preview& preview);

// The --sync-once mode: prints "OK: estado={} mudancas={} conflitos={}" and
// returns 0 (with one held_line a held space on standard error), or prints
// "FALHA: {}" on standard error and returns 1.
int sync_once_mode();

// The --enforce-once mode: the read-only reset, then "ENFORCE OK"; returns 0.
int enforce_once_mode();

// Runs the one-shot mode the arguments ask for; the process's exit status
// (the windowed mode is the desktop program's, app/window/desktop_app.h).
int run_main(const std::vector<std::string>& args);

}  // namespace tovara
