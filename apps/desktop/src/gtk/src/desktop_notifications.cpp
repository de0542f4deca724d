#include "ovra/desktop/gtk/desktop_notifications.hpp"

#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <unistd.h>

#include <string>

namespace ovra::desktop::gtk {

namespace {

constexpr const char* kAppName = "Ovra";
constexpr const char* kDesktopEntry = "ovra";  // ovra.desktop, and the icon of the same name

// Holds nothing of the notifier's: it may come after the notifier is gone, or never (a server
// that never answers runs into the call's time limit). Notices never replace each other, so
// the id the server gives back is not needed; a missing or failing server is not worth a line.
void on_notify_reply(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

DesktopNotifications::DesktopNotifications(GDBusConnection* bus)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

DesktopNotifications::~DesktopNotifications() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopNotifications::notify(std::string_view title, std::string_view body) {
  if (bus_ == nullptr) return;
  const std::string summary(title);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The installed menu entry: the server shows the program's name and icon from it.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  g_variant_builder_add(&hints, "{sv}", "sender-pid",
                        g_variant_new_int64(static_cast<gint64>(::getpid())));
  // No replaced notice (0), no actions, the server's own display time (-1). The call is queued
  // on the bus's own thread; the reply comes to the calling thread's default main context, which
  // for every caller here (the main thread, the runtime's) is the program's main loop.
  g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", kAppName, 0u, kDesktopEntry,
                                       summary.c_str(), escaped, nullptr, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_notify_reply, nullptr);
  g_free(escaped);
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
