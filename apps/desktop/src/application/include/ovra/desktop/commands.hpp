#pragma once

// The calls of the web front end: a table of handlers by name, each checked against the grants
// by the calling window's label and page address before it runs.
//
//   CommandRouter router;
//   add_frontend_commands(router, app, setup);          // the program's own commands
//   router.add_shell_operation("window.hide", handler);  // the shell's (granted ones only)
//   router.dispatch_message(caller, text, reply);        // one posted {"id","cmd","args"}

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/desktop/app.hpp"

namespace ovra::desktop {

// Keys keep the order a result declares them in.
using Json = nlohmann::ordered_json;

// Who called: the window's label and the address of the page loaded in it.
struct Caller {
  std::string window_label;
  std::string page_uri;
};

// Answers one call, once: later answers are dropped. May be called from any thread; the shell's
// function carries the answer over to its main thread.
class Responder {
 public:
  using Fn = std::function<void(bool ok, Json value)>;
  explicit Responder(Fn fn);
  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(Json error) const { answer(false, std::move(error)); }
  void answer(bool ok, Json value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A handler runs on the thread that dispatches (the shell's main thread) and must stay short:
// one that waits for the agent or a process hands its work to a task and answers from there.
using CommandHandler = std::function<void(const Caller&, const Json& args, Responder)>;

class CommandRouter {
 public:
  // One of the program's own commands, open to every window showing the program's own pages.
  void add_command(std::string name, CommandHandler handler);
  // A shell operation; false (and not added) when it is not granted to the front end.
  bool add_shell_operation(std::string name, CommandHandler handler);

  // Checks and runs one call. Refusals and unknown names are rejected with a text.
  void dispatch(const Caller& caller, std::string_view name, const Json& args,
                Responder responder) const;
  // One message posted by the page, {"id": n, "cmd": name, "args": {…}}; `reply(id, ok, value)`
  // answers it. A message without a numeric id is dropped (false): nobody could be answered.
  bool dispatch_message(const Caller& caller, std::string_view text,
                        std::function<void(const Json& id, bool ok, Json value)> reply) const;

  [[nodiscard]] bool has(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::map<std::string, CommandHandler, std::less<>> shell_operations_;
};

// The shell's rejection of a missing or mistyped argument.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view argument);
// The argument `name` as a text; none (after rejecting the call) when missing or not a text.
[[nodiscard]] std::optional<std::string> text_argument(const Json& args, std::string_view command,
                                                       const char* name, const Responder& r);

class SetupCommands;

// The pipe methods `agent_call` forwards: those the method table opens to the front end.
[[nodiscard]] bool is_allowed_method(std::string_view method) noexcept;

// The web panel for the agent's API address: "https://api.HOST/…" opens "https://HOST"; no
// address, or one not of that form (a plain https address, see parse_https_address), opens the
// default panel.
[[nodiscard]] std::string web_panel_address(const std::optional<std::string>& api_url);
// The same for the `api_url` of the snapshot's status.
[[nodiscard]] std::string web_panel_address(const Bridge& bridge);

class Autostart;

// The shell operations that need no window: the application's version, name, identifier and
// package type, and the autostart queries and changes (when `autostart` is given).
void add_application_operations(CommandRouter& router, std::shared_ptr<const Autostart> autostart);

// Registers quit, uninstall, agent_call, agent_link, open_panel and the seven setup commands.
// show_main and hide_popover are the window shell's.
void add_frontend_commands(CommandRouter& router, DesktopApp app,
                           std::shared_ptr<SetupCommands> setup);

}  // namespace ovra::desktop
