/*
 * Builds the window's context from the asset table and the drawn window icon, on its own thread
 * with an 8 MiB stack, joined before returning.
 */
#include "app/window/app_context.h"

#include "app/window/app_icons.h"
#include "platform/thread.h"

namespace tovara {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

AppContext generate_context(const AssetTable& assets) {
  AppContext c;
  c.assets = &assets;
  c.window_icon = window_icon_rgba();
  return c;
}

Result<AppContext> context_on_own_thread(const AssetTable& assets) {
  AppContext context;
  // The lambda writes through references, so the join below must finish before context is read or
  // returned.
  auto thread = start_thread({"tovara-context", kContextStack}, [&] { context = generate_context(assets); });
  if (!thread.ok()) return std::move(thread).error().context("unable to create thread with 8MiB stack");
  thread->join();
  return context;
}

}  // namespace tovara
