#pragma once

// Desktop notifications through the session's notification service. Bodies are markup-escaped:
// the service may read them as markup, and the texts carry printer names and error messages.
// Nothing waits for the service: a busy or hung one answers when it likes, while the tray item
// and the windows go on answering.

#include <string_view>

#include "ovra/desktop/sinks.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace ovra::desktop::gtk {

class DesktopNotifications final : public NotificationSink {
 public:
  // `bus`: the session bus, or none when the session has no bus (every notice is then dropped).
  explicit DesktopNotifications(GDBusConnection* bus);
  ~DesktopNotifications() override;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Any thread; returns once the request is queued. A failure is dropped, and so is a reply
  // that comes after this object is gone.
  void notify(std::string_view title, std::string_view body) override;

 private:
  GDBusConnection* bus_ = nullptr;
};

// The shortcut Ctrl+Shift+T through the X server; false when it cannot be held (another
// program holds it, or the display is not X11). Main thread.
[[nodiscard]] bool bind_global_shortcut(void (*handler)(void*), void* data);

}  // namespace ovra::desktop::gtk
