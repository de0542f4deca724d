#include "ovra/desktop/gtk/program_icon.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <initializer_list>

namespace ovra::desktop::gtk {

// Generated from the packaged drawing.
extern const char kProgramIconSvg[];

void set_program_icon() {
  GList* images = nullptr;
  const auto* svg = reinterpret_cast<const guchar*>(kProgramIconSvg);
  const gsize length = std::strlen(kProgramIconSvg);
  // The sizes a window manager or task switcher picks from.
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (loader == nullptr) break;
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool written = gdk_pixbuf_loader_write(loader, svg, length, nullptr) != FALSE;
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) {
        images = g_list_append(images, g_object_ref(image));
      }
    }
    g_object_unref(loader);
  }
  if (images == nullptr) {
    // No SVG reader here: the installed theme's icon of the same name, when there is one.
    gtk_window_set_default_icon_name("ovra");
    return;
  }
  gtk_window_set_default_icon_list(images);
  g_list_free_full(images, g_object_unref);
}

}  // namespace ovra::desktop::gtk
