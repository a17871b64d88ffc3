#include "app/window/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/assets/service_base.h"
#include "app/commands/space_commands.h"
#include "app/window/app_context.h"
#include "app/window/app_identity.h"
#include "app/window/app_window.h"
#include "app/window/shipped_rclone.h"
#include "app/window/tray.h"
#include "platform/autostart_entry.h"
#include "platform/current_executable.h"
#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/text.h"
#include "sync/background.h"
#include "sync/edit_locks.h"
#include "sync/engine.h"

namespace tovara {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStartStatus);
}

[[noreturn]] void end_process(int status) {
  // A round may be in the middle of an rclone run: its child dies with the
  // thread that started it, that is with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Everything the running program holds; lives until the process ends.
struct Desktop {
  std::vector<std::string> args;
  AppContext context;
  std::optional<InstanceGuard> guard;
  std::filesystem::path runtime_dir;
  std::optional<std::filesystem::path> shipped_rclone;
  std::unique_ptr<AppWindow> window;
  std::shared_ptr<Engine> engine;
  // Declared after the engine, so that it would go (its threads stopped
  // and joined) before this reference does.
  std::optional<BackgroundWork> background;
  DispatchFn dispatch;
  std::unique_ptr<Tray> tray;
  int exit_status = 0;
};

Desktop* g_desktop = nullptr;

// The tray's "Sincronizar agora" is the page's sync_now, through the same
// dispatcher: the round starts on the same thread, by the same rules, and
// one already under way makes it return at once. Nobody waits for its
// answer; a refusal is logged as the tray's.
void tray_sync_now(const Desktop& d) {
  if (!d.dispatch) return;
  d.dispatch(kSyncNowCommand, "{}", [](CommandReply reply) {
    if (!reply.ok()) log::error(log::kLib, "tray sync_now: " + reply.error().text());
  });
}

void quit(Desktop& d) {
  // The threads stop; the release waits for an edit-lock step under way,
  // and none begins after it (release_all_locks).
  if (d.background) d.background->request_stop();
  if (d.engine) release_all_locks(*d.engine);
  d.exit_status = 0;
  gtk_main_quit();
}

void on_tray_menu(Desktop& d, std::string_view id) {
  if (id == kTrayItemOpen) {
    d.window->show_and_focus();
  } else if (id == kTrayItemSyncNow) {
    tray_sync_now(d);
  } else if (id == kTrayItemQuit) {
    quit(d);
  }
}

gboolean on_second_instance(gint, GIOCondition, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  if (d.guard->accept_show_request()) d.window->show_restore_focus();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  log::info(log::kLib, "encerrando a pedido do sistema");
  quit(d);
  return G_SOURCE_REMOVE;
}

Status setup(Desktop& d) {
  if (d.shipped_rclone) log::info(log::kLib, "rclone embutido", {{"p", *d.shipped_rclone}});

  if (autostart_left_alone()) {
    log::info(log::kLib, "início com a sessão não gravado", {{"por", std::string(kNoAutostartVariable) + "=1"}});
  } else {
    std::filesystem::path exe = current_executable();
    auto dir = autostart_dir();
    Status autostart =
        dir.ok() ? enable_autostart(*dir, std::string(kAppIdentifier), kProductName, exe, {std::string(kHiddenFlag)})
                 : Status(dir.error());
    if (!autostart.ok()) log::warn(log::kLib, "autostart enable: " + autostart.error().text());
  }

  d.engine = Engine::create();
  // The program cannot run without its background work.
  auto background = start_background_work(d.engine);
  if (!background.ok()) fatal(background.error().text());
  d.background.emplace(std::move(*background));

  auto tray = build_tray(d.runtime_dir, [&d](std::string_view id) { on_tray_menu(d, id); });
  if (!tray.ok()) return std::move(tray).error();
  d.tray = std::move(*tray);

  if (!has_flag(d.args, kHiddenFlag)) d.window->show_and_focus();
  return ok_status();
}

}  // namespace

void run_desktop(const std::vector<std::string>& args, DispatchFactory make_dispatch) {
  Status logging = log::init(log::FilterSource::kEnvironment);
  if (!logging.ok()) fatal(logging.error().text());

  static Desktop d;
  g_desktop = &d;
  d.args = args;

  // The environment is changed here, before GTK, WebKit or any thread of
  // ours exists; the set-up only reads what was found.
  std::filesystem::path exe = current_executable();
  d.shipped_rclone = find_shipped_rclone(resource_dir_for(exe.parent_path()), exe.parent_path());
  if (d.shipped_rclone) ::setenv(kRcloneEnv, d.shipped_rclone->c_str(), 1);
  // The page is one plain form: painted without WebKit's GL compositor it
  // shows about half a second sooner. A value of the user's own stays.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // WebKit's watch of the machine's free memory reads /proc/meminfo and the
  // cgroup's memory files over and over for as long as the program runs,
  // hidden or not: two thirds of the idle program's own CPU. Our one small
  // page has nothing worth dropping when memory runs short, and the web
  // process still checks its own footprint against its limit.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);

  auto context = context_on_own_thread(embedded_assets());
  if (!context.ok()) fatal(context.error().text());
  d.context = *context;

  auto dir = instance_dir();
  if (!dir.ok()) fatal(std::string(kStartFailure) + dir.error().text());
  d.runtime_dir = *dir;
  auto acquired = acquire_instance(d.runtime_dir, std::string(kAppIdentifier));
  if (!acquired.ok()) fatal(std::string(kStartFailure) + acquired.error().text());
  if (std::holds_alternative<HandedOver>(*acquired)) {
    log::info(log::kLib, "o Tovara já está em execução: janela trazida à frente");
    end_process(0);
  }
  d.guard.emplace(std::get<InstanceGuard>(std::move(*acquired)));

  int argc = 0;
  if (!gtk_init_check(&argc, nullptr))
    fatal(std::string(kStartFailure) +
          "não foi possível abrir a tela (DISPLAY=" + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")");

  WindowOptions options;
  options.assets = d.context.assets;
  options.automation = has_flag(args, kAutomationFlag);
  options.service_base = page_service_base();
  // Calls reach the commands only after the set-up has made them.
  options.dispatch = [](std::string_view name, std::optional<std::string_view> args_json, ReplyFn reply) {
    if (!g_desktop->dispatch) {
      reply(Error("comandos ainda não disponíveis"));
      return;
    }
    g_desktop->dispatch(name, args_json, std::move(reply));
  };
  d.window = std::make_unique<AppWindow>(std::move(options));

  g_unix_fd_add(d.guard->listen_fd(), G_IO_IN, on_second_instance, &d);
  g_unix_signal_add(SIGTERM, on_stop_signal, &d);
  g_unix_signal_add(SIGINT, on_stop_signal, &d);
  g_unix_signal_add(SIGHUP, on_stop_signal, &d);

  Status st = setup(d);
  if (!st.ok()) fatal("erro na preparação do Tovara: " + st.error().text());
  CommandHost host;
  host.pick_folder = [](std::string start, std::function<void(std::optional<std::string>)> done) {
    g_desktop->window->pick_folder(std::move(start), std::move(done));
  };
  d.dispatch = make_dispatch(d.engine, std::move(host));

  gtk_main();
  end_process(d.exit_status);
}

}  // namespace tovara
