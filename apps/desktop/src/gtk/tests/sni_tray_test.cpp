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
  const auto open = watcher.menu_item(service, "Abrir Ovra");
  EXPECT_TRUE(watcher.menu_item(service, "Serviço parado · Ovra"));
  ASSERT_TRUE(open);
  watcher.click(service, *open);
  GVariant* r = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 1200, 1010), "()");
  g_variant_unref(r);
  ASSERT_TRUE(testing::pump_until([&] { return !clicks.empty() && !activations.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"open"});
  EXPECT_EQ(activations, (std::vector<std::pair<double, double>>{{1200, 1010}}));
  g_object_unref(bus);
}

}  // namespace
}  // namespace ovra::desktop::gtk
