#include "ovra/desktop/panel_theme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovra::desktop {
namespace {

TEST(PanelTheme, TheDesktopDecidesBeforeTheGtkTheme) {
  struct Case {
    const char* desktop;
    bool gtk_dark;
    std::optional<bool> kde_dark;
    bool light;
  };
  const Case cases[] = {
      // GNOME's top bar is dark in its light theme too.
      {"GNOME", false, std::nullopt, false},
      {"ubuntu:GNOME", false, std::nullopt, false},
      {"Budgie:GNOME", false, std::nullopt, false},
      {"X-Cinnamon", false, std::nullopt, false},
      {"Unity", false, std::nullopt, false},
      {"Pantheon", false, std::nullopt, false},
      // Flashback's panel is drawn in the GTK theme, though GNOME follows in the list.
      {"GNOME-Flashback:GNOME", false, std::nullopt, true},
      {"GNOME-Flashback:GNOME", true, std::nullopt, false},
      // So are GNOME Classic's, light in the classic shell theme.
      {"GNOME-Classic:GNOME", false, std::nullopt, true},
      {"GNOME-Classic:GNOME", true, std::nullopt, false},
      // Plasma's panel follows its colour scheme, not the GTK theme.
      {"KDE", true, false, true},
      {"KDE", false, true, false},
      {"KDE", true, std::nullopt, false},
      {"KDE", false, std::nullopt, true},
      {"XFCE", false, std::nullopt, true},
      {"XFCE", true, std::nullopt, false},
      {"MATE", false, std::nullopt, true},
      {"LXDE", true, std::nullopt, false},
      {"", false, std::nullopt, true},
      {"", true, std::nullopt, false},
      {"gnome", false, std::nullopt, true},  // the names are case-sensitive
      {"Openbox:", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panel_is_light({c.desktop, c.gtk_dark, c.kde_dark}), c.light)
        << "\"" << c.desktop << "\" gtk dark " << c.gtk_dark << " kde dark "
        << (c.kde_dark ? std::to_string(*c.kde_dark) : "unknown");
  }
}

TEST(PanelTheme, KdeSchemeFromTheWindowBackground) {
  struct Case {
    const char* text;
    std::optional<bool> dark;
  };
  const Case cases[] = {
      {"[Colors:Window]\nBackgroundNormal=239,240,241\n", false},  // Breeze
      {"[General]\nColorScheme=BreezeDark\n\n[Colors:Window]\r\nBackgroundAlternate=1,1,1\r\n"
       "BackgroundNormal = 32, 35, 38\r\n",
       true},                                                      // Breeze Dark
      {"[Colors:Window]\nBackgroundNormal=20,20,20,255\n", true},  // with alpha
      {"[Colors:View]\nBackgroundNormal=20,20,20\n[Colors:Window]\nForeground=1,1,1\n",
       std::nullopt},
      {"[Colors:Window]\nBackgroundNormal=#202020\n", std::nullopt},
      {"[Colors:Window]\nBackgroundNormal=20,20\n", std::nullopt},
      {"[Colors:Window]\nBackgroundNormal=20,20,300\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kde_scheme_is_dark(c.text), c.dark) << c.text;
}

}  // namespace
}  // namespace ovra::desktop
