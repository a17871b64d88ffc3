// The two commands of the Google sign-in and the Drive authorisation, as
// the dispatcher calls them. Their work lives in src/google; google_hooks()
// (google_commands.cc) is the one place that connects the two.
#pragma once

#include <functional>
#include <string>

#include "control/google_client.h"
#include "platform/result.h"

namespace tovara {

struct GoogleCommands {
  // google_login: the loopback sign-in, up to 300 s, on the command thread.
  // Gives the reply record ({code, code_verifier, redirect_uri}) as JSON
  // text, or the error answered to the page.
  std::function<Result<std::string>()> google_login;
  // authorize_gdrive: rclone's Drive authorisation, on the worker pool.
  // Gives the Drive token's JSON text (the page receives it as a JSON
  // string), or the error answered to the page.
  std::function<Result<std::string>()> authorize_gdrive;
};

// The text a Google command answers while it has no work behind it.
inline constexpr const char* kGoogleUnavailable = "login com Google indisponível nesta versão";

// The hooks the dispatcher uses, with the build's Google client unless
// another is given; an empty function answers kGoogleUnavailable.
GoogleCommands google_hooks(GoogleClient client = build_google_client());

}  // namespace tovara
