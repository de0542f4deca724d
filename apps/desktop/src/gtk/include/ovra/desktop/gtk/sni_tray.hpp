#pragma once

// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over the
// dbusmenu interface. The panel's host shows the menu on a right click; a left click
// (Activate) goes to `activate`. The TrayHost members may be called from any thread (the
// bridge's refreshes run on the runtime's); the monitor scale and theme they read are kept up
// to date from the main thread, where D-Bus is served.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/desktop/gtk/shell.hpp"
#include "ovra/desktop/gtk/tray_icons.hpp"
#include "ovra/desktop/menu_model.hpp"
#include "ovra/desktop/sinks.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace ovra::desktop::gtk {

class SniTray final : public TrayHost {
 public:
  struct Handlers {
    std::function<void(const IconArea&)> activate;
    std::function<void(std::string_view id)> menu_click;
  };

  // Main thread. Exports the item and its menu on `bus` and registers with the watcher, now and
  // whenever a watcher appears. `id` is the item's Id ("ovra").
  SniTray(GDBusConnection* bus, std::string id, Handlers handlers);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // The item's bus name, "org.kde.StatusNotifierItem-<pid>-<n>".
  [[nodiscard]] const std::string& bus_name() const noexcept { return bus_name_; }

  bool has_icon() override { return true; }
  std::optional<double> primary_monitor_scale() override;
  bool light_theme() override;
  void set_image(std::string_view name) override;
  void set_tooltip(std::string_view text) override;
  bool set_menu(const Menu& menu) override;

  struct State;

 private:
  void emit_signal(const char* interface, const char* name, void* params);

  std::shared_ptr<State> state_;
  std::string bus_name_;
};

}  // namespace ovra::desktop::gtk
