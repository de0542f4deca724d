#include "ovra/desktop/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ovra/desktop/bridge_state.hpp"
#include "ovra/desktop/gtk/main_thread.hpp"
#include "ovra/desktop/tray.hpp"
#include "ovra/desktop/tray_menu.hpp"
#include "session_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "</interface></node>";

// A panel's side of the bus: a StatusNotifierWatcher that records who registered, on a
// connection of its own.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered_ = {service, sender};
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_object_unref(bus_);
  }

  // The item's bus name as registered.
  [[nodiscard]] const std::optional<std::pair<std::string, std::string>>& registered() const {
    return registered_;
  }

  // The item is served on this thread's main loop: call without blocking it.
  GVariant* call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* params, const char* reply_type) {
    struct Pending {
      GVariant* reply = nullptr;
      GError* error = nullptr;
      bool done = false;
    } pending;
    g_dbus_connection_call(
        bus_, service.c_str(), path, interface, method, params, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
          p->done = true;
        },
        &pending);
    EXPECT_TRUE(testing::pump_until([&] { return pending.done; }));
    EXPECT_EQ(pending.error, nullptr) << (pending.error ? pending.error->message : "");
    if (pending.error) g_error_free(pending.error);
    return pending.reply;
  }
  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::optional<std::pair<std::string, std::string>> registered_;
};

// The menu item whose label is `label`, searched depth first in a dbusmenu layout.
std::optional<int> find_item(GVariant* node, const std::string& label) {
  gint id = 0;
  GVariant* props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(node, "(i@a{sv}av)", &id, &props, &children);
  std::optional<int> found;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  GVariant* child = nullptr;
  while (!found && g_variant_iter_next(children, "v", &child)) {
    found = find_item(child, label);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(props);
  return found;
}

TEST(SniTray, RegistersAndServesIconTooltipMenuAndClicks) {
  std::string why;
  if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
  FakeWatcher watcher;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  std::vector<std::string> clicks;
  std::vector<std::pair<double, double>> activations;
  SniTray tray(bus, "ovra",
               {[&](const IconArea& a) { activations.emplace_back(a.x, a.y); },
                [&](std::string_view id) { clicks.emplace_back(id); }});
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered().has_value(); }));
  const std::string service = watcher.registered()->first;
  EXPECT_EQ(service, tray.bus_name());

  Snapshot empty;
  tray.set_image(tray_icon_name(tray_kind(empty), 0, 16, false));
  tray.set_tooltip(tray_tooltip(empty));
  ASSERT_TRUE(tray.set_menu(build_tray_menu(empty)));
  bool drained = false;
  gtk::run_on_main([&] { drained = true; });
  ASSERT_TRUE(testing::pump_until([&] { return drained; }));

  GVariant* id = watcher.property(service, "Id");
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "ovra");
  g_variant_unref(id);

  // The error image: 16 × 16, straight ARGB, with the red badge drawn.
  GVariant* pixmaps = watcher.property(service, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint w = 0;
  gint h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 16u * 16u * 4u);
  bool red = false;
  for (gsize i = 0; i < n; i += 4) red |= argb[i] == 255 && argb[i + 1] > 200 && argb[i + 2] < 80;
  EXPECT_TRUE(red);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  GVariant* tooltip = watcher.property(service, "ToolTip");
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Ovra · Serviço parado");
  g_variant_unref(tooltip);

  GVariant* menu_path = watcher.property(service, "Menu");
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  // The panel reads the menu and clicks "Abrir Ovra"; a left click activates the icon.
  GVariant* layout = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  "(u(ia{sv}av))");
  GVariant* root = g_variant_get_child_value(layout, 1);
  const auto open = find_item(root, "Abrir Ovra");
  const auto header = find_item(root, "Serviço parado · Ovra");
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_TRUE(open);
  EXPECT_TRUE(header);
  GVariant* r =
      watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", *open, "clicked", g_variant_new_int32(0), 0u), "()");
  g_variant_unref(r);
  r = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   g_variant_new("(ii)", 1200, 1010), "()");
  g_variant_unref(r);
  ASSERT_TRUE(testing::pump_until([&] { return !clicks.empty() && !activations.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"open"});
  EXPECT_EQ(activations, (std::vector<std::pair<double, double>>{{1200, 1010}}));
  g_object_unref(bus);
}

}  // namespace
}  // namespace ovra::desktop::gtk
