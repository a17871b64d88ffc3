// The floor of the desktop benchmarks: a bare GTK 3 window holding one
// WebKitWebView that shows the program's own page (the built dist/ folder,
// served from an app scheme registered as the program registers it), with
// nothing else: no engine, no tray, no command bridge. Without a bridge the
// page stops at its sign-in card and asks nothing more.
//
//   bare_webkit_window DIST_DIR [--hidden]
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("uso: bare_webkit_window DIST_DIR [--hidden]\n");
    return 2;
  }
  dist_dir = argv[1];
  bool hidden = argc > 2 && std::strcmp(argv[2], "--hidden") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tovara", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovara");
  webkit_security_manager_register_uri_scheme_as_local(security, "tovara");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tovara");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 560);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tovara://localhost/");
  if (!hidden) gtk_widget_show(window);
  gtk_main();
  return 0;
}
