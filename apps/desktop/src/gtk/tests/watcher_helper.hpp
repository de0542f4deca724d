#pragma once

// A panel's side of the session bus for the tray tests: a StatusNotifierWatcher that records
// which item registered, and calls to the item that do not block the main loop serving it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ovra/test_time_scale.hpp"
#include "session_helper.hpp"

namespace ovra::desktop::gtk::testing {

inline constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "</interface></node>";

// The menu item whose label is `label`, searched depth first in a dbusmenu layout.
inline std::optional<int> find_item(GVariant* node, const std::string& label) {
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

// Calls `method` while the main loop runs, for a peer that this loop may itself serve; the reply,
// or none after a failure (which fails the test). `limit` guards against a peer that never
// answers.
inline GVariant* call_on_loop(GDBusConnection* bus, const std::string& service, const char* path,
                              const char* interface, const char* method, GVariant* params,
                              const char* reply_type,
                              std::chrono::seconds limit = std::chrono::seconds(5)) {
  struct Pending {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  g_dbus_connection_call(
      bus, service.c_str(), path, interface, method, params, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE,
      // Scaled like the wait below: a sanitizer build's peer answers several times slower.
      static_cast<gint>(
          std::chrono::duration_cast<std::chrono::milliseconds>(ovra::build::test_limit(limit))
              .count()),
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
        p->done = true;
      },
      &pending);
  EXPECT_TRUE(pump_until([&] { return pending.done; }, limit + std::chrono::seconds(5))) << method;
  EXPECT_EQ(pending.error, nullptr)
      << method << ": " << (pending.error ? pending.error->message : "");
  if (pending.error) g_error_free(pending.error);
  return pending.reply;
}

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
          auto* self = static_cast<FakeWatcher*>(data);
          self->registered_ = {service, sender};
          self->items_.insert(service);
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
    return call_on_loop(bus_, service, path, interface, method, params, reply_type);
  }
  // The id of the item `label` in the item's menu.
  std::optional<int> menu_item(const std::string& service, const std::string& label) {
    GVariant* layout =
        call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (layout == nullptr) return std::nullopt;
    GVariant* root = g_variant_get_child_value(layout, 1);
    auto found = find_item(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    return found;
  }
  // Clicks the menu item `id`, as a panel does.
  void click(const std::string& service, int id) {
    GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (r != nullptr) g_variant_unref(r);
  }
  // How many different items registered.
  [[nodiscard]] std::size_t items() const { return items_.size(); }

  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return nullptr;  // the failure is the test's already
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::optional<std::pair<std::string, std::string>> registered_;
  std::set<std::string> items_;
};

// The menu item whose label is `label`, searched depth first in a dbusmenu layout.

}  // namespace ovra::desktop::gtk::testing
