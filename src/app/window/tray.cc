#include "app/window/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "app/window/app_icons.h"
#include "app/window/app_identity.h"
#include "platform/atomic_file.h"

namespace tovara {
namespace {

constexpr const char* kImageName = "tovara-tray";

class IndicatorTray : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::unique_ptr<TrayMenuHandler> handler)
      : indicator_(indicator), menu_(menu), handler_(std::move(handler)) {}
  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    g_object_unref(menu_);
  }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::unique_ptr<TrayMenuHandler> handler_;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovara-item"));
  (*static_cast<TrayMenuHandler*>(data))(id ? id : "");
}

}  // namespace

Result<std::unique_ptr<Tray>> build_tray(const std::filesystem::path& image_dir, TrayMenuHandler on_menu) {
  auto rgba = tray_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize, kTrayIconSize,
                                               kTrayIconSize * 4, nullptr, nullptr);
  std::filesystem::path png = image_dir / (std::string(kImageName) + ".png");
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error e(err ? err->message : "?");
    g_clear_error(&err);
    return std::move(e).context("gravar ícone da bandeja " + quoted_path(png));
  }

  auto handler = std::make_unique<TrayMenuHandler>(std::move(on_menu));
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  const std::pair<std::string_view, std::string_view> items[] = {
      {kTrayItemOpen, kTrayOpen}, {kTrayItemSyncNow, kTraySyncNow}, {kTrayItemQuit, kTrayQuit}};
  for (const auto& [id, label] : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    g_object_set_data(G_OBJECT(item), "tovara-item", const_cast<char*>(id.data()));
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), handler.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }

  // The indicator looks for the session bus and for the tray host's name at
  // once; when the name's answer comes first it never registers, and the
  // icon stays missing until the host restarts. With the process's bus
  // connection already open its own look-up answers first. Kept open for the
  // program's life; without a session bus the indicator falls back by itself.
  static GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  (void)session_bus;
  AppIndicator* indicator = app_indicator_new_with_path(std::string(kTrayId).c_str(), kImageName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, image_dir.c_str());
  if (!indicator) {
    g_object_unref(menu);
    return Error("criar ícone da bandeja");
  }
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new IndicatorTray(indicator, menu, std::move(handler)));
}

}  // namespace tovara
