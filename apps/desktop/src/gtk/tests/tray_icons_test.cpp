/*
 * Checks render_tray_icon against the fixed list from tray_icon_names(). Each name must render at
 * the size written in it: 32 when it contains "-32-", otherwise 16. Each icon must be partly
 * transparent, partly opaque, and unlike every other icon. Names off the list, including path-like
 * and suffixed ones, must render nothing. The last test picks a drawing with panel_is_light for
 * several desktop and theme combinations. It blends the Online icon over that desktop's typical
 * panel colour, requires a strong luminance difference on the icon's grey pixels, and saves each
 * composite as a PNG under OVRA_SCREENSHOT_DIR/tray.
 */
#include "ovra/desktop/gtk/tray_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "ovra/desktop/panel_theme.hpp"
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
    // More than an eighth of the pixels must be opaque. At 16 px that is 1024 bytes / 4 / 8 = 32
    // pixels, and at 32 px it is 128.
    EXPECT_GT(opaque, icon->argb.size() / 4 / 8);
    distinct.insert(icon->argb);
  }
  // Each state, frame and theme looks different from every other.
  EXPECT_EQ(distinct.size(), tray_icon_names().size());
}

TEST(TrayIcons, NoImageOutsideTheNames) {
  // Near-misses of valid names, such as a missing part, an unlisted size, a path prefix or a
  // trailing character, must all be refused rather than resolved.
  for (const char* name : {"", "online", "online-16", "online-64-dark", "/online-16-dark",
                           "../tray_icons/online-16-dark", "syncing-8-16-dark", "online-16-dark?x",
                           "online-16-dark#"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(render_tray_icon(name));
  }
}

// Rec. 709 luma weights, scaled so that the result runs from 0 to 1.
double luminance(int r, int g, int b) { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0; }

// The drawing picked for a desktop stands out from that desktop's usual panel: the tag's grey
// pixels against the panel differ by more than half the range. Each case's icon, laid on its
// panel, is kept as a picture.
TEST(TrayIcons, ThePickedDrawingReadsOnTheDesktopsPanel) {
  struct Case {
    const char* name;
    const char* desktop;
    bool gtk_dark;
    std::optional<bool> kde_dark;
    guint32 panel;  // 0xRRGGBB
  };
  const Case cases[] = {
      {"gnome-light-theme", "GNOME", false, std::nullopt, 0x000000},
      {"gnome-dark-theme", "ubuntu:GNOME", true, std::nullopt, 0x000000},
      {"plasma-breeze", "KDE", false, false, 0xeff0f1},
      {"plasma-breeze-dark", "KDE", false, true, 0x31363b},
      {"xfce-light-theme", "XFCE", false, std::nullopt, 0xf6f5f4},
      {"xfce-dark-theme", "XFCE", true, std::nullopt, 0x353535},
      {"mate-light-theme", "MATE", false, std::nullopt, 0xededed},
      {"cinnamon-light-theme", "X-Cinnamon", false, std::nullopt, 0x2f2f2f},
  };
  const std::filesystem::path shots = std::filesystem::path(OVRA_SCREENSHOT_DIR) / "tray";
  std::filesystem::create_directories(shots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop and its theme flags choose the light-panel drawing or the other one. The icon
    // under test is Online, frame 0, 32 px.
    const bool light = panel_is_light({c.desktop, c.gtk_dark, c.kde_dark});
    const auto icon = render_tray_icon(tray_icon_name(TrayKind::Online, 0, 32, light));
    ASSERT_TRUE(icon);
    const int pr = static_cast<int>(c.panel >> 16 & 0xff);
    const int pg = static_cast<int>(c.panel >> 8 & 0xff);
    const int pb = static_cast<int>(c.panel & 0xff);
    double contrast = 0;
    int grey = 0;
    // The icon at twice its size, a little in from the left of a strip of panel.
    const int scale = 2;
    // The strip has no alpha, three bytes per pixel, and is 160 × (16 + 64 + 16) = 96 pixels, so a
    // 16-pixel margin surrounds the doubled icon.
    GdkPixbuf* strip = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 160, 16 + 32 * scale + 16);
    // gdk_pixbuf_fill takes 0xRRGGBBAA, so the panel colour is shifted up a byte and given full
    // alpha.
    gdk_pixbuf_fill(strip, c.panel << 8 | 0xff);
    guchar* out = gdk_pixbuf_get_pixels(strip);
    const int stride = gdk_pixbuf_get_rowstride(strip);
    for (int y = 0; y < icon->height; ++y) {
      for (int x = 0; x < icon->width; ++x) {
        const std::uint8_t* p = &icon->argb[static_cast<std::size_t>((y * icon->width + x) * 4)];
        const double a = p[0] / 255.0;
        // Straight-alpha blend over the panel, rounded to the nearest value. For example, alpha
        // 128 (a ≈ 0.502) on a white 255 over a black panel gives 128.
        const int r = static_cast<int>(p[1] * a + pr * (1 - a) + 0.5);
        const int g = static_cast<int>(p[2] * a + pg * (1 - a) + 0.5);
        const int b = static_cast<int>(p[3] * a + pb * (1 - a) + 0.5);
        // Only fully opaque pixels with R = G = B count toward contrast. Coloured badges and
        // blended edges stay out of the average.
        if (p[0] == 255 && p[1] == p[2] && p[2] == p[3]) {
          contrast += std::abs(luminance(r, g, b) - luminance(pr, pg, pb));
          ++grey;
        }
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            // Each icon pixel fills a 2 × 2 block, offset 16 pixels from the strip's top and left.
            guchar* q = out + (16 + y * scale + dy) * stride + (16 + x * scale + dx) * 3;
            q[0] = static_cast<guchar>(r);
            q[1] = static_cast<guchar>(g);
            q[2] = static_cast<guchar>(b);
          }
        }
      }
    }
    ASSERT_GT(grey, 0);
    // The mean difference must exceed half the luminance range. The message names the drawing that
    // was picked.
    EXPECT_GT(contrast / grey, 0.5) << (light ? "black" : "white") << " drawing";
    const std::string file = (shots / (std::string(c.name) + ".png")).string();
    EXPECT_TRUE(gdk_pixbuf_save(strip, file.c_str(), "png", nullptr, nullptr)) << file;
    g_object_unref(strip);
  }
}

}  // namespace
}  // namespace ovra::desktop::gtk
