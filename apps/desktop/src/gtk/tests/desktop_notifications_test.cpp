#include "ovra/desktop/gtk/desktop_notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "session_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

constexpr const char* kDaemonXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A notification service on the private bus that records what it is asked to show. It serves
// from a thread of its own: the program's call to it blocks the main thread.
class FakeNotificationDaemon {
 public:
  struct Shown {
    std::string app;
    std::string icon;
    std::string summary;
    std::string body;
    std::string desktop_entry;  // the hint, empty when not given
  };

  FakeNotificationDaemon() {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kDaemonXml, nullptr);
      static const GDBusInterfaceVTable vtable{
          &FakeNotificationDaemon::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Owned synchronously, so the test starts only once the name is ours.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        // Notified under the lock: the constructor's `cv` is gone once it sees `ready`.
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(loop_);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }

  ~FakeNotificationDaemon() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationDaemon*>(data);
    const std::string_view m = method;
    if (m == "Notify") {
      const gchar* app = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, &icon, &summary, &body, nullptr,
                    &hints, nullptr);
      const gchar* entry = nullptr;
      if (!g_variant_lookup(hints, "desktop-entry", "&s", &entry)) entry = "";
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back({app, icon, summary, body, entry});
      }
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

TEST(DesktopNotifications, ShowsTitleAndMarkupEscapedBodyAsTheInstalledEntry) {
  std::string why;
  if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
  FakeNotificationDaemon daemon;
  DesktopNotifications notifications;
  // A printer name and an error message straight from the agent, from a thread of the runtime.
  std::thread([&] {
    notifications.notify("<Zebra> offline", "Confira <b>cabo</b> & papel: 'x' \"y\"");
  }).join();
  ASSERT_TRUE(testing::pump_until([&] { return !daemon.shown().empty(); }));
  const auto shown = daemon.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Ovra");
  // The installed menu entry and its icon, so the server can show who speaks.
  EXPECT_EQ(shown[0].desktop_entry, "ovra");
  EXPECT_EQ(shown[0].icon, "ovra");
  EXPECT_EQ(shown[0].summary, "<Zebra> offline");
  EXPECT_EQ(shown[0].body,
            "Confira &lt;b&gt;cabo&lt;/b&gt; &amp; papel: &apos;x&apos; &quot;y&quot;");
}

}  // namespace
}  // namespace ovra::desktop::gtk
