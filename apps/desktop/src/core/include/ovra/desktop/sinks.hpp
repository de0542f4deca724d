#pragma once

// What the core asks of the desktop shell. The GUI adapters implement these; each carries its
// work over to the GUI's main thread and returns without waiting for it. Failures of the shell
// are dropped there: the core never learns of them, except where a result is declared.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/desktop/menu_model.hpp"

namespace ovra::desktop {

// Events to every window of the web front end.
class FrontendSink {
 public:
  virtual ~FrontendSink() = default;
  virtual void emit_all(std::string_view event, nlohmann::json payload) = 0;
};

// Desktop notifications: a title and a body.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// The tray icon "ovra" and what the choice of its image depends on.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // False when there is no tray icon (setup mode); then nothing else is called.
  [[nodiscard]] virtual bool has_icon() = 0;
  // The primary monitor's scale factor; none when there is no primary monitor.
  [[nodiscard]] virtual std::optional<double> primary_monitor_scale() = 0;
  // Whether the panel is light, so that the tag is drawn in black.
  [[nodiscard]] virtual bool light_theme() = 0;
  // One of the embedded images by name (tray_icon_names()).
  virtual void set_image(std::string_view name) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
  // False when the menu could not be built (the old one stays); an error installing a built
  // menu is the host's to drop.
  [[nodiscard]] virtual bool set_menu(const Menu& menu) = 0;
};

// The windows and the program's end, as the tray menu reaches them.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // Shows and focuses the main window; with a page, then switches the front end to it.
  virtual void show_main(std::optional<std::string> page) = 0;
  // Opens the web panel in the browser (hiding the popover).
  virtual void open_panel() = 0;
  // Ends the program with `code`.
  virtual void quit(int code) = 0;
};

}  // namespace ovra::desktop
