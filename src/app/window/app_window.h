// The window `main`: a GtkWindow holding one WebKitWebView that shows the
// page from the app origin, answers its messages through the bridge and its
// alert/confirm with native dialogs. Created hidden; closing hides it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/assets/asset_table.h"
#include "app/window/page_bridge.h"

namespace tovara {

struct WindowOptions {
  const AssetTable* assets = nullptr;
  DispatchFn dispatch;       // where the page's commands go
  std::string service_base;  // the control service of the page's sign-in
  bool automation = false;   // let WebKitWebDriver drive this window
};

class AppWindow {
 public:
  explicit AppWindow(WindowOptions options);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  void show_and_focus();
  void show_restore_focus();

  // Opens the folder picker on the main thread, in the folder `start`,
  // within the window's size; `done` gets the folder, or nullopt when the
  // person cancels.
  void pick_folder(std::string start, std::function<void(std::optional<std::string>)> done);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_alert_destroyed(GtkWidget* dialog, gpointer self);
  static gboolean deliver_reply(gpointer pending);
  // The page's alerts still open: the device signed out, they go.
  void close_page_alerts();
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  WindowOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<GtkWidget*> alerts_;  // the page's alerts shown and not yet closed
};

}  // namespace tovara
