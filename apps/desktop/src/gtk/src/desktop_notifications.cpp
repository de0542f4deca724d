#include "ovra/desktop/gtk/desktop_notifications.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <string>

#include "ovra/desktop/gtk/main_thread.hpp"

namespace ovra::desktop::gtk {

void DesktopNotifications::notify(std::string_view title, std::string_view body) {
  run_on_main([title = std::string(title), body = std::string(body)] {
    if (!notify_is_initted() && !notify_init("Ovra")) return;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    notify_notification_show(n, nullptr);
    g_object_unref(n);
  });
}

bool bind_global_shortcut(void (*handler)(void*), void* data) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  static bool initted = false;
  if (!initted) {
    keybinder_init();
    initted = true;
  }
  struct Target {
    void (*handler)(void*);
    void* data;
  };
  auto* target = new Target{handler, data};  // lives as long as the binding: the program
  const bool bound = keybinder_bind_full(
      "<Ctrl><Shift>T",
      [](const char*, void* d) {
        auto* t = static_cast<Target*>(d);
        t->handler(t->data);
      },
      target, nullptr);
  if (!bound) delete target;
  return bound;
}

}  // namespace ovra::desktop::gtk
