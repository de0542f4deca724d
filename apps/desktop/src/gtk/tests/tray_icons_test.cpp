#include "ovra/desktop/gtk/tray_icons.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ovra/desktop/tray.hpp"

namespace ovra::desktop::gtk {
namespace {

TEST(TrayIcons, EveryNameHasItsOwnImageOfItsSize) {
  std::set<std::vector<std::uint8_t>> distinct;
  for (const std::string& name : tray_icon_names()) {
    SCOPED_TRACE(name);
    const auto icon = render_tray_icon(name);
    ASSERT_TRUE(icon);
    const int size = name.find("-32-") != std::string::npos ? 32 : 16;
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    ASSERT_EQ(icon->argb.size(), static_cast<std::size_t>(size * size * 4));
    // Drawn, and not over the whole square: a transparent corner, an opaque middle.
    EXPECT_EQ(icon->argb[0], 0);
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < icon->argb.size(); i += 4) opaque += icon->argb[i] == 255;
    EXPECT_GT(opaque, icon->argb.size() / 4 / 8);
    distinct.insert(icon->argb);
  }
  // Each state, frame and theme looks different from every other.
  EXPECT_EQ(distinct.size(), tray_icon_names().size());
}

TEST(TrayIcons, NoImageOutsideTheNames) {
  for (const char* name : {"", "online", "online-16", "online-64-dark", "/online-16-dark",
                           "../tray_icons/online-16-dark", "syncing-8-16-dark", "online-16-dark?x",
                           "online-16-dark#"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(render_tray_icon(name));
  }
}

}  // namespace
}  // namespace ovra::desktop::gtk
