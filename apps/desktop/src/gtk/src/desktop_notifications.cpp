#include "ovra/desktop/gtk/desktop_notifications.hpp"

#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include <string>

#include "ovra/desktop/gtk/main_thread.hpp"

namespace ovra::desktop::gtk {

namespace {
constexpr const char* kDesktopEntry = "ovra";  // ovra.desktop, and the icon of the same name
}  // namespace

void DesktopNotifications::notify(std::string_view title, std::string_view body) {
  run_on_main([title = std::string(title), body = std::string(body)] {
    if (!notify_is_initted() && !notify_init("Ovra")) return;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, kDesktopEntry);
    g_free(escaped);
    // The installed menu entry: the server shows the program's name and icon from it.
    notify_notification_set_hint_string(n, "desktop-entry", kDesktopEntry);
    notify_notification_show(n, nullptr);
    g_object_unref(n);
  });
}

namespace {

struct Shortcut {
  void (*handler)(void*);
  void* data;
  KeyCode key;
};

// Lock and NumLock do not change the combination; any other modifier does.
constexpr unsigned kCounted = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
constexpr unsigned kCombination = ControlMask | ShiftMask;
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  const auto* shortcut = static_cast<const Shortcut*>(data);
  // The press acts; its release does nothing.
  if (event->type != KeyPress || event->xkey.keycode != shortcut->key ||
      (event->xkey.state & kCounted) != kCombination) {
    return GDK_FILTER_CONTINUE;
  }
  shortcut->handler(shortcut->data);
  return GDK_FILTER_REMOVE;
}

}  // namespace

bool bind_global_shortcut(void (*handler)(void*), void* data) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window root = DefaultRootWindow(x);
  // The key, not the character: Shift makes it a "T" on every layout that has a "t".
  const KeyCode key = XKeysymToKeycode(x, XK_t);
  if (key == 0) return false;
  // A grab another client holds is refused with an X error, learnt here and not fatal.
  gdk_x11_display_error_trap_push(display);
  for (unsigned ignored : kIgnored) {
    XGrabKey(x, key, kCombination | ignored, root, False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned ignored : kIgnored) XUngrabKey(x, key, kCombination | ignored, root);
    gdk_x11_display_error_trap_pop_ignored(display);
    return false;
  }
  auto* shortcut = new Shortcut{handler, data, key};  // lives as long as the grab: the program
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, shortcut);
  return true;
}

}  // namespace ovra::desktop::gtk
