#pragma once

// The desktop program's one place of wiring: the GTK application (one instance per user session
// outside setup mode), the windows, the tray icon, notifications, the shortcut, the runtime that
// runs the bridge and the tray animation, and the exit rule.

#include <memory>
#include <span>
#include <string>

#include "ovra/desktop/gtk/assets.hpp"
#include "ovra/desktop/gtk/shell.hpp"

namespace ovra::desktop::gtk {

struct ProgramOptions {
  std::shared_ptr<const AssetSource> assets;
  std::shared_ptr<CommandRouter> router;  // none: every command is answered as unknown
  std::string socket_path;                // the agent's control socket
  std::string panel_url;                  // the web panel's default address
};

// True when one whole argument equals `flag` ("--setup", "--tray").
[[nodiscard]] bool has_flag(std::span<char* const> args, std::string_view flag);

// Runs the program until it asks to end; returns its exit code.
[[nodiscard]] int run_program(int argc, char** argv, ProgramOptions options);

}  // namespace ovra::desktop::gtk
