#include "ovra/desktop/gtk/desktop_notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "notification_server_helper.hpp"
#include "session_helper.hpp"
#include "watcher_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

using testing::TestNotificationServer;

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Once the replies the server has sent on this bus have been taken: the server answers in
  // order, and the bus hands its replies over in order.
  void settle() {
    GVariant* caps = testing::call_on_loop(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, "(as)");
    if (caps != nullptr) g_variant_unref(caps);
  }

  GDBusConnection* bus_ = nullptr;
};

TEST_F(DesktopNotificationsTest, ShowsTitleAndMarkupEscapedBodyAsTheInstalledEntry) {
  TestNotificationServer server;
  ASSERT_TRUE(server.serving());
  DesktopNotifications notifications(bus_);
  // A printer name and an error message straight from the agent, from a thread of the runtime.
  std::thread([&] {
    notifications.notify("<Zebra> offline", "Confira <b>cabo</b> & papel: 'x' \"y\"");
  }).join();
  ASSERT_TRUE(testing::pump_until([&] { return !server.shown().empty(); }));
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Ovra");
  // The installed menu entry and its icon, so the server can show who speaks, and the process,
  // so it can tell the program's windows.
  EXPECT_EQ(shown[0].desktop_entry, "ovra");
  EXPECT_EQ(shown[0].icon, "ovra");
  EXPECT_EQ(shown[0].sender_pid, ::getpid());
  EXPECT_EQ(shown[0].summary, "<Zebra> offline");
  EXPECT_EQ(shown[0].body,
            "Confira &lt;b&gt;cabo&lt;/b&gt; &amp; papel: &apos;x&apos; &quot;y&quot;");
  // A new notice each time, with no buttons, shown for as long as the server's own rule says.
  EXPECT_EQ(shown[0].replaces, 0u);
  EXPECT_EQ(shown[0].actions, 0u);
  EXPECT_EQ(shown[0].timeout, -1);
}

// A server that answers late, after the program let go of its notifier (as at its end): the late
// reply finds nothing it needs, and a notifier made afterwards still gets its notices through.
TEST_F(DesktopNotificationsTest, ALateReplyAfterTheNotifierIsGoneIsDropped) {
  TestNotificationServer server(TestNotificationServer::Reply::Held);
  ASSERT_TRUE(server.serving());
  std::optional<DesktopNotifications> notifications(std::in_place, bus_);
  notifications->notify("Trabalho falhou", "Etiqueta: papel acabou. Reimprima pelo histórico.");
  ASSERT_TRUE(testing::pump_until([&] { return server.held() == 1; }));
  notifications.reset();
  server.release();
  settle();

  DesktopNotifications again(bus_);
  again.notify("Conexão de volta", "O serviço Ovra respondeu de novo.");
  ASSERT_TRUE(testing::pump_until([&] { return server.shown().size() == 2; }));
  settle();
  EXPECT_EQ(server.shown()[1].summary, "Conexão de volta");
  EXPECT_EQ(server.held(), 0u);
}

}  // namespace
}  // namespace ovra::desktop::gtk
