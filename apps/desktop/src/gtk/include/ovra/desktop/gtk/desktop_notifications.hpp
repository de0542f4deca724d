#pragma once

// Desktop notifications through the session's notification service. Bodies are markup-escaped:
// the service may read them as markup, and the texts carry printer names and error messages.

#include <string_view>

#include "ovra/desktop/sinks.hpp"

namespace ovra::desktop::gtk {

class DesktopNotifications final : public NotificationSink {
 public:
  // Any thread; the notification is shown from the main thread and a failure is dropped.
  void notify(std::string_view title, std::string_view body) override;
};

// The shortcut Ctrl+Shift+T through the X server; false when it cannot be held (another
// program holds it, or the display is not X11). Main thread.
[[nodiscard]] bool bind_global_shortcut(void (*handler)(void*), void* data);

}  // namespace ovra::desktop::gtk
