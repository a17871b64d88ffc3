// A small StatusNotifier watcher and host of the tests' own, on the test's
// private session bus: it takes the tray items that register, reads their
// properties and their menu (com.canonical.dbusmenu) and clicks entries.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovara::desktop_test {

struct TrayItem {
  std::string bus_name;
  std::string object_path;
};

class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  std::optional<TrayItem> wait_item(std::chrono::milliseconds wait);
  // A text property of the item (org.kde.StatusNotifierItem).
  std::string text_property(const TrayItem& item, const char* name);
  // The menu's top-level entries: (id, label) in menu order.
  std::vector<std::pair<int, std::string>> menu(const TrayItem& item);
  // Clicks the entry with this label. An entry that ends the program may
  // end it before the menu's answer to the click is sent: with
  // `ends_program`, a click left unanswered because the item left the bus
  // counts as delivered.
  void click(const TrayItem& item, const std::string& label, bool ends_program = false);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<TrayItem> items_;
  bool ready_ = false;
};

}  // namespace tovara::desktop_test
