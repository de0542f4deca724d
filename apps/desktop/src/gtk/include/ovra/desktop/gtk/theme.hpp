#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "ovra/desktop/panel_theme.hpp"

namespace ovra::desktop::gtk {

// Whether GTK's settings ask for a dark look: the prefer-dark flag or a theme named "…-dark".
inline bool settings_prefer_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  const bool dark_name = theme != nullptr && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  return prefer_dark || dark_name;
}

// Whether the panel that holds the tray icon is light: by the desktop, KDE's colour scheme (its
// kdeglobals), then the GTK theme (taken as dark without its settings, as before a display).
inline bool panel_looks_light(GtkSettings* settings) {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  std::optional<bool> kde_dark;
  gchar* path = g_build_filename(g_get_user_config_dir(), "kdeglobals", nullptr);
  gchar* text = nullptr;
  if (g_file_get_contents(path, &text, nullptr, nullptr)) {
    kde_dark = kde_scheme_is_dark(text);
    g_free(text);
  }
  g_free(path);
  return panel_is_light({desktop != nullptr ? desktop : "",
                         settings == nullptr || settings_prefer_dark(settings), kde_dark});
}

}  // namespace ovra::desktop::gtk
