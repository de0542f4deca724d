#pragma once

#include <gtk/gtk.h>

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

}  // namespace ovra::desktop::gtk
