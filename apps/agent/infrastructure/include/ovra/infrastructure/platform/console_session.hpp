#pragma once

// Who is signed in at the machine's own screen and keyboard: the active session of seat0 as
// logind tells it, else a local login recorded in utmp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::infrastructure {

class ConsoleSessionSource {
 public:
  virtual ~ConsoleSessionSource() = default;
  // The user name of the console session; nothing when nobody is signed in there.
  virtual std::optional<std::string> console_user() = 0;
};

inline constexpr const char* kLoginctlPath = "/usr/bin/loginctl";

// Asks `loginctl` for seat0's active session and takes its user only for a local session of
// class "user" (a login screen is nobody); falls back to `utmp_console_user` when logind does
// not answer.
class LogindConsoleSession final : public ConsoleSessionSource {
 public:
  explicit LogindConsoleSession(CommandRunner& runner,
                                std::filesystem::path loginctl = kLoginctlPath);
  std::optional<std::string> console_user() override;

 private:
  CommandRunner& runner_;
  std::filesystem::path loginctl_;
};

// The first user process of utmp on a local terminal (a virtual console "ttyN" or an X display
// ":N"); remote logins (pseudo terminals) do not count.
std::optional<std::string> utmp_console_user();

// True for a utmp line of the physical console.
bool is_local_console_line(std::string_view line);

}  // namespace ovra::infrastructure
