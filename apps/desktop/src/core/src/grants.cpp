/*
 * Decides what a call from a webview page may do. check_call refuses anything whose page is not on
 * the app's own origin, treats names without a dot as app commands, and allows dotted shell
 * operations only when they are in a fixed allow-list and come from one of the listed windows.
 * granted_shell_operations exposes that same list.
 */
#include "ovra/desktop/grants.hpp"

#include <algorithm>
#include <array>

namespace ovra::desktop {

namespace {

// Matched by exact name with a linear search.
constexpr std::array<std::string_view, 50> kGranted = {
    // application
    "app.version", "app.name", "app.identifier", "app.bundle_type", "app.shell_version",
    "app.register_listener", "app.remove_listener", "app.supports_multiple_windows",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // autostart
    "autostart.is_enabled", "autostart.enable", "autostart.disable",
    // window queries
    "window.inner_position", "window.outer_position", "window.inner_size", "window.outer_size",
    "window.scale_factor", "window.title", "window.theme", "window.is_fullscreen",
    "window.is_minimized", "window.is_maximized", "window.is_focused", "window.is_decorated",
    "window.is_resizable", "window.is_maximizable", "window.is_minimizable", "window.is_closable",
    "window.is_visible", "window.is_enabled", "window.is_always_on_top", "window.current_monitor",
    "window.primary_monitor", "window.available_monitors", "window.monitor_from_point",
    "window.cursor_position", "window.get_all_windows", "window.activity_name",
    "window.scene_identifier",
    // window actions
    "window.close", "window.hide", "window.minimize", "window.toggle_maximize",
    "window.internal_toggle_maximize", "window.start_dragging", "window.set_size",
    "window.set_position"};

constexpr std::array<std::string_view, 3> kGrantedWindows = {"main", "popover", "setup"};

}  // namespace

std::span<const std::string_view> granted_shell_operations() noexcept { return kGranted; }

bool is_own_page(std::string_view uri) noexcept {
  // Example: the origin followed by "/index.html" passes; the bare origin with nothing after it
  // fails, because starts_with('/') is false on the empty remainder.
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  // The authority must end right here: "ovra://app.example/" and "ovra://app:1/" are others.
  return uri.starts_with('/');
}

CallCheck check_call(std::string_view window_label, std::string_view page_uri,
                     std::string_view name) noexcept {
  if (name.empty() || !is_own_page(page_uri)) return CallCheck::Refused;
  // Undotted names are not checked against the window list here.
  if (name.find('.') == std::string_view::npos) return CallCheck::Command;
  const bool granted = std::ranges::find(kGranted, name) != kGranted.end();
  const bool window_ok = std::ranges::find(kGrantedWindows, window_label) != kGrantedWindows.end();
  // Both conditions are required: window.close from a window labelled anything other than main,
  // popover or setup is refused.
  return granted && window_ok ? CallCheck::ShellOperation : CallCheck::Refused;
}

}  // namespace ovra::desktop
