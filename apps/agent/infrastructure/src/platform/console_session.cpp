/*
 * Finds the user at the local console. It first asks logind, through the command runner, for
 * seat0's active session, then asks for that session's name, class and remote flag. It falls back
 * to scanning utmpx only when no usable session id comes back or a loginctl command fails.
 */
#include "ovra/infrastructure/platform/console_session.hpp"

#include <utmpx.h>

#include <cstring>
#include <mutex>

namespace ovra::infrastructure {

LogindConsoleSession::LogindConsoleSession(CommandRunner& runner, std::filesystem::path loginctl)
    : runner_(runner), loginctl_(std::move(loginctl)) {}

std::optional<std::string> LogindConsoleSession::console_user() {
  auto session = runner_.run(loginctl_, {"show-seat", "seat0", "-p", "ActiveSession", "--value"});
  if (session && session->success()) {
    const std::string id = trimmed_output(session->out);
    // An empty id, or one starting with '-', is taken as no active session and sends the lookup to
    // utmp.
    if (!id.empty() && id.front() != '-') {
      auto shown =
          runner_.run(loginctl_, {"show-session", id, "-p", "Name", "-p", "Class", "-p", "Remote"});
      if (shown && shown->success()) {
        // The login screen's own session (class "greeter") belongs to the display manager's
        // account, not to a person; logind's answer stands, so no utmp guess follows.
        if (key_value(shown->out, "Class") != "user" || key_value(shown->out, "Remote") != "no") {
          return std::nullopt;
        }
        auto user = key_value(shown->out, "Name");
        // An empty name is no user, and utmp is not asked.
        if (user && !user->empty()) return user;
        return std::nullopt;
      }
    }
  }
  return utmp_console_user();
}

bool is_local_console_line(std::string_view line) {
  // Example: ":0" is local and ":" is not; "tty2" and "tty12" are local, while "tty", "ttyS0" and
  // "pts/0" are not.
  if (line.starts_with(":")) return line.size() > 1;
  if (!line.starts_with("tty") || line.size() == 3) return false;
  return line.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

std::optional<std::string> utmp_console_user() {
  // The utmpx functions keep one process-wide cursor.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::optional<std::string> user;
  ::setutxent();
  // The first USER_PROCESS entry on a local console line with a non-empty user wins, and later
  // entries are not looked at.
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // ut_line and ut_user are fixed arrays that need not end in a null, so their length is bounded
    // with strnlen.
    const std::string_view line(entry->ut_line, ::strnlen(entry->ut_line, sizeof entry->ut_line));
    if (!is_local_console_line(line)) continue;
    std::string name(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
    if (!name.empty()) {
      user = std::move(name);
      break;
    }
  }
  ::endutxent();
  return user;
}

}  // namespace ovra::infrastructure
