#pragma once

// A private X server (Xvfb) and D-Bus session bus for the GTK adapters' tests, started once per
// test process on a display number the server picks itself, and stopped by pid at exit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovra::desktop::gtk::testing {

struct DesktopSession {
  std::string display;      // ":N"
  std::string bus_address;  // the private session bus
  std::string home;         // a temporary HOME with its XDG folders
};

// Starts the session and GTK on first use; none when Xvfb or dbus-daemon is missing (the reason
// in `why`).
[[nodiscard]] const DesktopSession* desktop_session(std::string& why);

// Runs the main loop until `done()` holds; false once `limit` passed first (a guard only).
[[nodiscard]] bool pump_until(const std::function<bool()>& done,
                              std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace ovra::desktop::gtk::testing
