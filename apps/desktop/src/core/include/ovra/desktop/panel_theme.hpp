#pragma once

#include <optional>
#include <string_view>

namespace ovra::desktop {

// What tells the colour of the panel that holds the tray icon. The panels are not drawn in the
// GTK theme everywhere: GNOME's top bar is dark in its light theme too.
struct PanelClues {
  std::string_view desktop;               // XDG_CURRENT_DESKTOP, names joined by ':'
  bool gtk_prefers_dark = false;          // the GTK theme is a dark one
  std::optional<bool> kde_scheme_dark{};  // KDE's colour scheme, when it could be read
};

// Whether the panel is light, so that the icon is drawn in black; a dark one gets the white
// drawing. The first desktop name known here decides:
// - GNOME (its top bar), Unity, Cinnamon, Budgie, Pantheon: dark, whatever the GTK theme;
// - KDE: by its colour scheme, else by the GTK theme;
// - any other (GNOME-Flashback, Xfce, MATE, LXDE, LXQt, none): by the GTK theme.
[[nodiscard]] bool panel_is_light(const PanelClues& clues) noexcept;

// Whether KDE's colour scheme in a kdeglobals file is dark: the window background of
// [Colors:Window] ("BackgroundNormal=r,g,b") darker than mid grey. None when the file holds none.
[[nodiscard]] std::optional<bool> kde_scheme_is_dark(std::string_view kdeglobals) noexcept;

}  // namespace ovra::desktop
