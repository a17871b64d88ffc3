#include "app/window/app_window.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>

#include "app/assets/serve_asset.h"
#include "app/commands/answer_once.h"
#include "app/window/app_icons.h"
#include "app/window/app_identity.h"
#include "common/json_escape.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/open_url.h"

namespace tovara {
namespace {

constexpr const char* kMessageHandler = "tovara";

// The web process measures its own footprint (a walk of its whole memory
// map) this often, to free memory when it grows past its limit. The page
// is one small form: a walk every five minutes is enough, and the idle
// program no longer wakes for it twice a minute.
constexpr double kPageFootprintCheckSeconds = 300;

// One page call waiting for its answer on the main thread.
struct PendingReply {
  AppWindow* window;
  std::string command;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  CommandReply result;
};

// The reply's JSON with every character beyond ASCII written as a \\u
// escape: an ASCII text is a one-byte string on both sides of the bridge.
std::string ascii_json(const std::string& json) {
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  common::append_json_text_as_ascii(out, json, common::InvalidUtf8::kEachByte);
  return out;
}

}  // namespace

gboolean AppWindow::deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  // The page signs out as it hears this answer: the messages the last person
  // was shown go, so that none stays over the next person's session.
  if (reply_signs_out(p->command, p->result)) p->window->close_page_alerts();
  if (p->result.ok()) {
    // The reply goes as its JSON text, which the page parses itself: a
    // string crosses to the web process as it is, while an object is built
    // here and taken apart again there, field by field (a status with a
    // hundred spaces cost over 20 ms a call that way).
    JSCValue* value = jsc_value_new_string(p->js, ascii_json(*p->result).c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, p->result.error().text().c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  return G_SOURCE_REMOVE;
}

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

std::optional<std::string> args_json_of(JSCValue* object) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, "args");
  std::optional<std::string> out;
  if (!v || jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
    out = "{}";
  } else {
    char* json = jsc_value_to_json(v, 0);
    if (json) out = json;
    g_free(json);
  }
  if (v) g_object_unref(v);
  return out;
}

struct ConfirmState {
  WebKitScriptDialog* dialog;
};

void on_confirm_response(GtkDialog* gtk_dialog, gint response, gpointer data) {
  auto* st = static_cast<ConfirmState*>(data);
  webkit_script_dialog_confirm_set_confirmed(st->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(st->dialog);
  webkit_script_dialog_unref(st->dialog);
  delete st;
  gtk_widget_destroy(GTK_WIDGET(gtk_dialog));
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const char* text) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), std::string(kProductName).c_str());
  return d;
}

// One folder picker waiting for the person.
struct PickerWait {
  std::function<void(std::optional<std::string>)> done;
};

void on_picker_response(GtkDialog* d, gint response, gpointer data) {
  std::unique_ptr<PickerWait> wait(static_cast<PickerWait*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    if (f) folder = f;
    g_free(f);
  }
  // Whatever the answer, the dialog goes and answers no more.
  g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
  gtk_widget_destroy(GTK_WIDGET(d));
  wait->done(std::move(folder));
}

}  // namespace

AppWindow::AppWindow(WindowOptions options) : options_(std::move(options)) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPageFootprintCheckSeconds);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One page of our own origin, never a browsing history: no page cache,
  // the smallest memory caches.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &AppWindow::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&AppWindow::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // Before any script of the page: the control service its sign-in talks
  // to, the program's own.
  std::string set_base = "globalThis.__TOVARA_SERVICE_BASE__ = ";
  append_json_string(set_base, options_.service_base);
  set_base += ";";
  WebKitUserScript* base_script = webkit_user_script_new(set_base.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, base_script);
  webkit_user_script_unref(base_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::tovara", G_CALLBACK(&AppWindow::on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&AppWindow::on_script_dialog), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&AppWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&AppWindow::on_load_changed), nullptr);

  // Every window without an icon of its own (the page's dialogs too) takes
  // the program's.
  auto icon = window_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_widget_set_name(GTK_WIDGET(window_), std::string(kMainWindowLabel).c_str());
  gtk_window_set_role(window_, std::string(kMainWindowLabel).c_str());
  gtk_window_set_title(window_, std::string(kMainWindowTitle).c_str());
  gtk_window_set_default_size(window_, kMainWindowWidth, kMainWindowHeight);
  gtk_window_set_resizable(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&AppWindow::on_delete), this);

  webkit_web_view_load_uri(view_, std::string(kAppStartUrl).c_str());
}

AppWindow::~AppWindow() {
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (view_) g_object_unref(view_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void AppWindow::show_and_focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  // Shown and focused, but not restored: a minimised window stays so (a
  // second start restores it).
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
  gtk_window_present(window_);
}

void AppWindow::show_restore_focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void AppWindow::pick_folder(std::string start, std::function<void(std::optional<std::string>)> done) {
  struct Job {
    AppWindow* self;
    std::string start;
    std::function<void(std::optional<std::string>)> done;
  };
  auto run = [](gpointer data) -> gboolean {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    GtkWindow* parent = job->self->window_;
    // A dialog of our own rather than the desktop portal's: it opens where
    // asked (not on "Recent", where nothing can be chosen) and no larger
    // than the program's window.
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new("Escolher pasta", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancelar",
                                    GTK_RESPONSE_CANCEL, "Escolher", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), job->start.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    int width = kMainWindowWidth, height = kMainWindowHeight;
    if (gtk_widget_get_visible(GTK_WIDGET(parent))) gtk_window_get_size(parent, &width, &height);
    // The title bar of the dialog is drawn outside this size.
    width = std::max(320, width - 40);
    height = std::max(240, height - 80);
    gtk_window_set_default_size(GTK_WINDOW(chooser), width, height);
    // The chooser picks a size of its own once shown (the one it last had,
    // or one from the font): it may not outgrow the window.
    GdkGeometry most{};
    most.max_width = width;
    most.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(chooser), nullptr, &most, GDK_HINT_MAX_SIZE);
    auto* wait = new PickerWait{std::move(job->done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_picker_response), wait);
    gtk_widget_show(chooser);
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke(nullptr, run, new Job{this, std::move(start), std::move(done)});
}

void AppWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  AssetResponse r =
      serve_asset(*self->options_.assets, webkit_uri_scheme_request_get_uri(request), self->options_.service_base);
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // fetch() of the page only sees a type that is also a header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean AppWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  std::optional<std::string> command = string_property(value, "cmd");
  auto* pending_reply = webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  ReplyFn answer =
      answer_once(command.value_or(""), [self, name = command.value_or(""), pending_reply, js](CommandReply r) {
        // Back to the main loop, whichever thread the command finished on.
        g_main_context_invoke(nullptr, &AppWindow::deliver_reply,
                              new PendingReply{self, name, pending_reply, js, std::move(r)});
      });
  const char* uri = webkit_web_view_get_uri(self->view_);
  route_page_message(self->options_.dispatch, uri ? uri : "", std::move(command), args_json_of(value),
                     std::move(answer));
  return TRUE;
}

gboolean AppWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  const char* text = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      // The page goes on at once; the message stays until the person closes it.
      GtkWidget* d = message_dialog(self->window_, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
      g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      self->alerts_.push_back(d);
      g_signal_connect(d, "destroy", G_CALLBACK(&AppWindow::on_alert_destroyed), self);
      gtk_widget_show(d);
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      GtkWidget* d = message_dialog(self->window_, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
      gtk_window_set_modal(GTK_WINDOW(d), TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      auto* st = new ConfirmState{webkit_script_dialog_ref(dialog)};
      g_signal_connect(d, "response", G_CALLBACK(on_confirm_response), st);
      gtk_widget_show(d);
      return TRUE;
    }
    default:
      return FALSE;  // prompt and leave-page questions: WebKit's own
  }
}

gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (navigation_action(target)) {
    case NavigationAction::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      break;  // no second window, not even of the page
    case NavigationAction::kOpenOutside: {
      Status st = open_url(target);
      if (!st.ok()) log::warn(log::kLib, "abrir link", {{"url", target}, {"error", st.error()}});
      break;
    }
    case NavigationAction::kRefuse:
      log::warn(log::kLib, "navegação recusada", {{"url", target}});
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void AppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The start-up's passing allocations (the page's files decompressed, the
  // views built) are over once the page has loaded: the heap gives their
  // free pages back rather than holding them for the program's whole life.
  static bool trimmed = false;
  if (event != WEBKIT_LOAD_FINISHED || trimmed) return;
  trimmed = true;
  ::malloc_trim(0);
}

void AppWindow::on_alert_destroyed(GtkWidget* dialog, gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  std::erase(self->alerts_, dialog);
}

void AppWindow::close_page_alerts() {
  // Each destroy takes its dialog out of the list.
  std::vector<GtkWidget*> open = alerts_;
  for (GtkWidget* d : open) gtk_widget_destroy(d);
}

gboolean AppWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing hides: the page and everything it holds keep running.
  gtk_widget_hide(widget);
  return TRUE;
}

void AppWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, kAppSemVer.major, kAppSemVer.minor, kAppSemVer.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&AppWindow::on_automation_create_view), data);
}

WebKitWebView* AppWindow::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  self->show_and_focus();
  return self->view_;
}

}  // namespace tovara
