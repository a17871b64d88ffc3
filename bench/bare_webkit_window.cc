// The floor of the desktop benchmarks: a bare GTK 3 window holding one
// WebKitWebView that shows the program's own page (the built dist/ folder,
// served from an app scheme registered as the program registers it), with
// nothing else: no engine, no tray, no command bridge. Without a bridge the
// page stops at its sign-in card and asks nothing more.
//
// With --poll the window also does what the program's page does while it is
// shown, and nothing more: every 3 s one call through a script message
// handler with a reply (a status of an idle computer, fixed here), whose
// JSON the page parses. That is the floor of a page that follows the engine
// at the page's interval.
//
//   bare_webkit_window DIST_DIR [--hidden] [--poll]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string dist_dir;

const char* type_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    return path.size() >= std::strlen(ext) && path.compare(path.size() - std::strlen(ext), std::string::npos, ext) == 0;
  };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "text/html";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
  std::ifstream in(dist_dir + path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  std::string bytes = body.str();
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type_of(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// What an idle paired computer's status reply looks like, near enough in size.
constexpr const char* kIdleStatus =
    R"({"state":"ocioso","detail":"","last":0,"last_changes":0,"paired":true,"device_refused":false,)"
    R"("held":[],"readonly":[],"conflicts":[],"spaces":[]})";

gboolean on_poll(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), kIdleStatus);
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

// The page's poll, as the program's page runs it: stopped while nothing
// shows the page.
constexpr const char* kPollScript = R"(
let poller = null;
const ask = async () => { JSON.parse(await window.webkit.messageHandlers.poll.postMessage({ cmd: 'sync_status' })); };
const follow = () => {
  if (document.visibilityState === 'hidden') { clearInterval(poller); poller = null; }
  else if (poller === null) { ask(); poller = setInterval(ask, 3000); }
};
document.addEventListener('visibilitychange', follow);
follow();
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("uso: bare_webkit_window DIST_DIR [--hidden] [--poll]\n");
    return 2;
  }
  dist_dir = argv[1];
  bool hidden = false, poll = false;
  for (int i = 2; i < argc; ++i) {
    hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;
    poll = poll || std::strcmp(argv[i], "--poll") == 0;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tovara", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovara");
  webkit_security_manager_register_uri_scheme_as_local(security, "tovara");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tovara");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 560);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (poll) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "poll", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::poll", G_CALLBACK(on_poll), nullptr);
    WebKitUserScript* script = webkit_user_script_new(kPollScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tovara://localhost/");
  if (!hidden) gtk_widget_show(window);
  gtk_main();
  return 0;
}
