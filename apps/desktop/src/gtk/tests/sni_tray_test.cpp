/*
 * Exercises SniTray against a FakeWatcher on the test session bus, asking it questions the way a
 * panel would. The fixture skips when no desktop session is available. It builds the watcher
 * before the tray, waits until the tray's registration arrives, and keeps the registered service
 * name for every later call. The tray's handlers append icon activations as (x, y) pairs and
 * clicked menu ids as strings, which the tests then compare whole. Every property read, layout
 * read or click goes through the watcher's non-blocking calls, because the main loop those calls
 * pump is the same one that serves the tray.
 */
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
#include "watcher_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

using testing::FakeWatcher;

// A tray on the test session's bus, registered with a fake watcher, recording what it is told.
class SniTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipped, with the session helper's reason, when the test desktop cannot be had.
    if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
    // The watcher must exist before the tray is made, since its recorded registration is what
    // SetUp waits for below.
    watcher_.emplace();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    tray_.emplace(
        bus_, "ovra",
        SniTray::Handlers{[this](const IconArea& a) { activations_.emplace_back(a.x, a.y); },
                          [this](std::string_view id) { clicks_.emplace_back(id); }});
    // Registration reaches the watcher asynchronously, so the loop is pumped until it arrives. The
    // first element of the pair is the service name the tray passed, and the second is the sender.
    ASSERT_TRUE(testing::pump_until([&] { return watcher_->registered().has_value(); }));
    service_ = watcher_->registered()->first;
  }
  void TearDown() override {
    // The tray goes before the connection it was given is unreffed. The watcher, declared first,
    // is destroyed last by member order.
    tray_.reset();
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  // Sets the menu and waits until the tray serves it.
  void show(const Menu& menu) {
    ASSERT_TRUE(tray_->set_menu(menu));
    bool drained = false;
    gtk::run_on_main([&] { drained = true; });
    ASSERT_TRUE(testing::pump_until([&] { return drained; }));
  }

  std::optional<FakeWatcher> watcher_;
  GDBusConnection* bus_ = nullptr;
  std::optional<SniTray> tray_;
  std::string service_;
  std::vector<std::string> clicks_;
  std::vector<std::pair<double, double>> activations_;
};

TEST_F(SniTrayTest, RegistersAndServesIconTooltipMenuAndClicks) {
  FakeWatcher& watcher = *watcher_;
  SniTray& tray = *tray_;
  const std::string& service = service_;
  std::vector<std::string>& clicks = clicks_;
  std::vector<std::pair<double, double>>& activations = activations_;
  EXPECT_EQ(service, tray.bus_name());

  // A default Snapshot gives the stopped state, whose tooltip and menu header the checks below
  // expect.
  Snapshot empty;
  tray.set_image(tray_icon_name(tray_kind(empty), 0, 16, false));
  tray.set_tooltip(tray_tooltip(empty));
  show(build_tray_menu(empty));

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
  // An element size of 1 makes n a byte count: 16 × 16 pixels × 4 bytes gives 1024.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 16u * 16u * 4u);
  bool red = false;
  // Bytes per pixel run A, R, G, B. A pixel counts as red when it is fully opaque, with R above
  // 200 and G below 80. Blue is not looked at.
  for (gsize i = 0; i < n; i += 4) red |= argb[i] == 255 && argb[i + 1] > 200 && argb[i + 2] < 80;
  EXPECT_TRUE(red);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  GVariant* tooltip = watcher.property(service, "ToolTip");
  const gchar* title = nullptr;
  // Child 2 of the StatusNotifierItem ToolTip tuple (icon name, pixmaps, title, text) is the
  // title.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Ovra · Serviço parado");
  g_variant_unref(tooltip);

  GVariant* menu_path = watcher.property(service, "Menu");
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  // The panel reads the menu and clicks "Abrir Ovra"; a left click activates the icon.
  const auto open = watcher.menu_item(service, "Abrir Ovra");
  EXPECT_TRUE(watcher.menu_item(service, "Serviço parado · Ovra"));
  ASSERT_TRUE(open);
  watcher.click(service, *open);
  // The position passed to Activate must reach the activation handler unchanged as the IconArea's
  // x and y.
  GVariant* r = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 1200, 1010), "()");
  g_variant_unref(r);
  // Both handlers fire asynchronously on the tray's side, so the test waits for both before
  // comparing.
  ASSERT_TRUE(testing::pump_until([&] { return !clicks.empty() && !activations.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"open"});
  EXPECT_EQ(activations, (std::vector<std::pair<double, double>>{{1200, 1010}}));
}

// Builds a plain item with an optional id. The two trailing members are left empty.
MenuEntry entry(std::optional<std::string> id, std::string text, bool enabled = true) {
  return MenuEntry{MenuEntry::Type::Item, std::move(id), std::move(text), enabled, {}, {}};
}

// The two menus differ only in the submenu's contents. The disabled header, reconnect and quit
// appear in both, so their numbers can be compared across rebuilds.
Menu pause_menu(bool paused) {
  Menu pause = paused ? Menu{entry("resume", "Retomar agora")}
                      : Menu{entry("pause:15", "Por 15 minutos"), entry("pause:60", "Por 1 hora"),
                             entry("pause", "Até retomar")};
  return Menu{entry("header", "Conectado", false),
              MenuEntry{MenuEntry::Type::Submenu, {}, "Pausar impressão", true, {}, pause},
              entry("reconnect", "Reconectar agora"), entry("quit", "Fechar ícone")};
}

// A host clicks by number, maybe from a layout read before the menu changed.
TEST_F(SniTrayTest, NumbersStayWithTheirItemsAcrossRebuilds) {
  FakeWatcher& watcher = *watcher_;
  const std::string& service = service_;
  show(pause_menu(false));
  const auto hour = watcher.menu_item(service, "Por 1 hora");
  const auto reconnect = watcher.menu_item(service, "Reconectar agora");
  const auto header = watcher.menu_item(service, "Conectado");
  ASSERT_TRUE(hour && reconnect && header);

  show(pause_menu(true));
  // An item that is in both layouts keeps the number it had before the rebuild.
  EXPECT_EQ(watcher.menu_item(service, "Reconectar agora"), reconnect);
  const auto resume = watcher.menu_item(service, "Retomar agora");
  ASSERT_TRUE(resume);
  EXPECT_NE(resume, hour);  // a number is never handed to another item
  const auto quit = watcher.menu_item(service, "Fechar ícone");
  ASSERT_TRUE(quit);

  watcher.click(service, *hour);       // gone from the layout
  watcher.click(service, *header);     // disabled
  watcher.click(service, 99999);       // never given
  watcher.click(service, *reconnect);  // read before the rebuild, still the same item
  watcher.click(service, *quit);
  // The rejected clicks were sent first, so any of them that got through would already sit ahead
  // of "reconnect". An exact match shows that only the last two clicks reached the handler.
  ASSERT_TRUE(testing::pump_until([&] { return clicks_.size() >= 2; }));
  EXPECT_EQ(clicks_, (std::vector<std::string>{"reconnect", "quit"}));

  show(pause_menu(false));
  // Rebuilding the first menu hands "Por 1 hora" its earlier number back, not a fresh one.
  EXPECT_EQ(watcher.menu_item(service, "Por 1 hora"), hour);  // back with its own number
}

}  // namespace
}  // namespace ovra::desktop::gtk
