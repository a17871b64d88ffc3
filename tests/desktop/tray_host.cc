/*
 * Stands in for a desktop tray on the session bus. It exports an org.kde.StatusNotifierWatcher
 * object, owns the watcher's well-known name, records the items that register, and then talks to
 * those items with blocking D-Bus calls. The watcher runs on its own thread with a private
 * GMainContext, so registrations are handled while the test thread waits or calls. items_ and
 * ready_ are shared by the two threads under mu_. Tests first get an item from wait_item, then
 * read its properties and dbusmenu layout and send click events.
 */
#include "desktop/tray_host.h"

#include <stdexcept>

#include "desktop/desktop_harness.h"

namespace tovara::desktop_test {
namespace {

// Only the two Register methods and the three properties are answered, in on_method and on_get.
// The signals are declared, but this code never emits them.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in" name="service"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in" name="service"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// One blocking call to the item's bus name with a 10-second timeout. It returns a reply the caller
// must unref, and a null reply_type skips the type check. A failure throws the method name with
// the D-Bus error text, which click searches for NoReply.
GVariant* call(GDBusConnection* bus, const TrayItem& item, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &err);
  if (!r) {
    std::string msg = err ? err->message : "?";
    g_clear_error(&err);
    throw std::runtime_error(std::string(method) + ": " + msg);
  }
  return r;
}

}  // namespace

// The object and name registration happen on the worker thread with context_ pushed as its thread
// default, so their callbacks run in loop_ on that thread. The constructor returns only after the
// name-acquired callback sets ready_ within 10 s, and otherwise it throws.
TrayHost::TrayHost() {
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) throw std::runtime_error("no session bus: run the test through scripts/with-display");
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // `this` is passed as user data, and on_method and on_get cast it back.
    static const GDBusInterfaceVTable vtable = {&TrayHost::on_method, &TrayHost::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* h = static_cast<TrayHost*>(self);
          std::lock_guard lock(h->mu_);
          h->ready_ = true;
        },
        nullptr, this, nullptr);
    // Blocks until the destructor quits loop_.
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  if (!wait_for(
          [&] {
            std::lock_guard lock(mu_);
            return ready_;
          },
          10s))
    throw std::runtime_error("the tray host could not take the watcher's name");
}

TrayHost::~TrayHost() {
  // The loop is quit before the join so the thread can leave g_main_loop_run. The loop and context
  // are released only after the thread has stopped using them.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_object_unref(bus_);
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* h = static_cast<TrayHost*>(self);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A service that starts with '/' is an object path, which is paired with the caller's unique
    // bus name. Any other service is a bus name with the usual /StatusNotifierItem path. Every
    // method, including RegisterStatusNotifierHost, gets an empty success reply.
    TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    std::lock_guard lock(h->mu_);
    h->items_.push_back(item);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                           gpointer self) {
  auto* h = static_cast<TrayHost*>(self);
  std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // The remaining property, RegisteredStatusNotifierItems, lists each item as its bus name
  // followed directly by its path, e.g. ":1.5/StatusNotifierItem".
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(h->mu_);
  for (const auto& i : h->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
  return g_variant_builder_end(&b);
}

// Polls under the lock and returns the first item registered. Later items are not returned, and
// nullopt means none came within `wait`.
std::optional<TrayItem> TrayHost::wait_item(std::chrono::milliseconds wait) {
  std::optional<TrayItem> out;
  wait_for(
      [&] {
        std::lock_guard lock(mu_);
        if (!items_.empty()) out = items_.front();
        return out.has_value();
      },
      wait);
  return out;
}

// Only string and object-path values come back as text, and any other type gives an empty string.
// The Menu property is an object path, which menu and click read this way.
std::string TrayHost::text_property(const TrayItem& item, const char* name) {
  GVariant* r = call(bus_, item, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(v, nullptr)
          : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<std::pair<int, std::string>> TrayHost::menu(const TrayItem& item) {
  std::string path = text_property(item, "Menu");
  const gchar* props[] = {"label", nullptr};
  // GetLayout starts at the root (id 0) with depth -1 and asks only for label. The reply is
  // (revision, (id, props, children)), and only the root's direct children are walked, each boxed
  // in a variant.
  GVariant* r = call(bus_, item, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                     "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<std::pair<int, std::string>> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    // An entry without a label, such as a separator, keeps "". Because "&s" borrows the string
    // from child_props, emplace_back copies it before child_props is unreffed.
    g_variant_lookup(child_props, "label", "&s", &label);
    out.emplace_back(id, label);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// The first top-level entry whose label matches exactly gets a "clicked" event with int32 0 as
// data and timestamp 0. With ends_program, an error whose text contains NoReply counts as
// delivered, and any other error is rethrown. A label that is not found throws.
void TrayHost::click(const TrayItem& item, const std::string& label, bool ends_program) {
  std::string path = text_property(item, "Menu");
  for (const auto& [id, text] : menu(item)) {
    if (text != label) continue;
    try {
      GVariant* r = call(bus_, item, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      g_variant_unref(r);
    } catch (const std::runtime_error& e) {
      if (!ends_program || std::string(e.what()).find("NoReply") == std::string::npos) throw;
    }
    return;
  }
  throw std::runtime_error("no tray entry " + label);
}

}  // namespace tovara::desktop_test
