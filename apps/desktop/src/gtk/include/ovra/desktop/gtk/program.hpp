#pragma once

// The desktop program's one place of wiring: the GTK application (one instance per user session
// outside setup mode), the windows, the tray icon, notifications, the shortcut, the runtime that
// runs the bridge and the tray animation, and the exit rule.

#include <memory>
#include <string>

#include "ovra/desktop/assets.hpp"

namespace ovra::desktop::gtk {

struct ProgramOptions {
  const AssetTable* frontend = nullptr;  // the embedded front end
  std::string socket_path;               // the agent's control socket
};

// Runs the program until it asks to end; returns its exit code.
[[nodiscard]] int run_program(int argc, char** argv, ProgramOptions options);

}  // namespace ovra::desktop::gtk
