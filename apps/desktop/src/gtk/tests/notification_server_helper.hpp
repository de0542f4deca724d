#pragma once

// A notification service of the test's own on the private session bus, served from a thread and
// a connection of its own. It records every notice it is asked to show. A holding server keeps
// its Notify calls unanswered, as a busy or hung one does, until the test releases them.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ovra::desktop::gtk::testing {

class TestNotificationServer {
 public:
  struct Shown {
    std::string app;
    std::uint32_t replaces = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::size_t actions = 0;
    std::string desktop_entry;    // the hint, empty when not given
    std::int64_t sender_pid = 0;  // the hint, 0 when not given
    std::int32_t timeout = 0;
  };

  enum class Reply { AtOnce, Held };

  explicit TestNotificationServer(Reply reply = Reply::AtOnce) : hold_(reply == Reply::Held) {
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
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{
          &TestNotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Owned synchronously, on this thread, so the test starts only once the name is ours.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 result = 0;
        g_variant_get(r, "(u)", &result);
        serving_ = result == 1;  // the primary owner
        g_variant_unref(r);
      }
      {
        // Notified under the lock: the constructor's `cv` is gone once it sees `ready`.
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(loop_);
      answer_held();
      // Given back before the next test's server asks for it.
      r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "ReleaseName",
                                      g_variant_new("(s)", "org.freedesktop.Notifications"),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }

  ~TestNotificationServer() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  TestNotificationServer(const TestNotificationServer&) = delete;
  TestNotificationServer& operator=(const TestNotificationServer&) = delete;

  // Whether it holds the service's name (no other server had it).
  [[nodiscard]] bool serving() const { return serving_; }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // The Notify calls received and not answered yet.
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_count_;
  }

  // Answers the held calls, and every later one at once.
  void release() {
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<TestNotificationServer*>(data);
          self->hold_ = false;
          self->answer_held();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static constexpr const char* kXml =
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

  // The server's thread.
  void answer_held() {
    for (GDBusMethodInvocation* invocation : held_) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id_++));
    }
    held_.clear();
    std::lock_guard lock(mu_);
    held_count_ = 0;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<TestNotificationServer*>(data);
    const std::string_view m = method;
    if (m == "Notify") {
      Shown s;
      const gchar* app = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      s.app = app;
      s.replaces = replaces;
      s.icon = icon;
      s.summary = summary;
      s.body = body;
      s.actions = g_variant_n_children(actions);
      s.timeout = timeout;
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
      gint64 pid = 0;
      if (g_variant_lookup(hints, "sender-pid", "x", &pid)) s.sender_pid = pid;
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back(std::move(s));
        if (self->hold_) ++self->held_count_;
      }
      if (self->hold_) {
        self->held_.push_back(invocation);
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id_++));
      }
      // The test's loop may be waiting for this notice with nothing else to wake it.
      g_main_context_wakeup(g_main_context_default());
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test", "ovra", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool serving_ = false;                      // set before the constructor returns
  bool hold_;                                 // the server's thread, after the start
  std::vector<GDBusMethodInvocation*> held_;  // the server's thread
  std::uint32_t next_id_ = 1;                 // the server's thread
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  std::size_t held_count_ = 0;
};

}  // namespace ovra::desktop::gtk::testing
