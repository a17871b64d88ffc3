// Hands a URL to the desktop's default handler (the browser for http(s),
// the authenticator app for otpauth:) through xdg-open.
#pragma once

#include <string>

#include "platform/result.h"

namespace tovara {

// The program that opens URLs; looked up in PATH, so tests can put a
// stand-in of their own first.
inline constexpr const char* kOpenUrlProgram = "xdg-open";

// Starts xdg-open with the URL as its one argument (no shell, so every
// character reaches it as given) and returns without waiting for it; the
// child is reaped in the background and outlives the program if need be.
// Fails with the system's message when xdg-open cannot be started.
Status open_url(const std::string& url);

}  // namespace tovara
