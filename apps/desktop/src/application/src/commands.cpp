/*
 * Routes calls from the web front end to handlers kept in two name-keyed tables, one for the
 * program's own commands and one for granted shell operations. dispatch_message parses a posted
 * message and wraps its id in a Responder; dispatch asks check_call which table the name belongs
 * to, if any, and runs the handler. A Responder's copies share one state, so a call is answered at
 * most once, whichever thread answers. Handlers that block are sent to the setup pool through
 * on_pool, and agent_call answers later from a coroutine on the application's executor.
 */
#include "ovra/desktop/commands.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "ovra/build_info.hpp"
#include "ovra/desktop/autostart.hpp"
#include "ovra/desktop/context.hpp"
#include "ovra/desktop/desktop_build_info.hpp"
#include "ovra/desktop/grants.hpp"
#include "ovra/desktop/setup.hpp"
#include "ovra/domain/os_error.hpp"
#include "ovra/ipc_methods/methods.hpp"

namespace ovra::desktop {

namespace {

// The {code, message} shape matches the objects agent_call builds itself for unknown_method and
// unavailable, so the page reads every agent_call failure the same way.
Json remote_error_json(const RemoteError& e) {
  return Json{{"code", e.code}, {"message", e.message}};
}

// One forwarded pipe method; answers from the runtime's thread.
asio::awaitable<void> forward_call(std::string socket_path, std::string method,
                                   nlohmann::json params, Responder responder) {
  // A successful result resolves the call with the agent's value, and a remote error rejects it
  // with that error's code and message.
  auto result = co_await bridge_call(std::move(socket_path), std::move(method), std::move(params));
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(remote_error_json(result.error()));
  }
}

// Runs `work(setup, args, responder)` on the setup pool. The task holds a plain pointer: the
// pool is joined before the commands go away, and a task must never be the one to destroy them.
template <class F>
CommandHandler on_pool(std::shared_ptr<SetupCommands> setup, F work) {
  // The handler holds the shared pointer, so the commands live as long as the router keeps it. The
  // task copies args because dispatch_message passes a reference into a message that ends when
  // dispatch returns.
  return [setup, work](const Caller&, const Json& args, Responder r) {
    setup->post([s = setup.get(), work, args, r] { work(*s, args, r); });
  };
}

}  // namespace

// Shared by every copy of one Responder, so answering through any copy counts for all of them.
struct Responder::State {
  Fn fn;
  std::atomic<bool> answered{false};
};

Responder::Responder(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

void Responder::answer(bool ok, Json value) const {
  // exchange returns the previous flag: only the first caller sees false and goes on, and any
  // later or concurrent answer returns here. The flag is set even when fn is empty.
  if (state_->answered.exchange(true)) return;
  if (state_->fn) state_->fn(ok, std::move(value));
}

void CommandRouter::add_command(std::string name, CommandHandler handler) {
  // Registering a name again replaces the earlier handler.
  commands_.insert_or_assign(std::move(name), std::move(handler));
}

bool CommandRouter::add_shell_operation(std::string name, CommandHandler handler) {
  // A name missing from the grant list is never stored, so a call classified as a shell operation
  // under that name finds nothing and is rejected as unknown.
  const auto granted = granted_shell_operations();
  if (std::ranges::find(granted, name) == granted.end()) return false;
  shell_operations_.insert_or_assign(std::move(name), std::move(handler));
  return true;
}

bool CommandRouter::has(std::string_view name) const {
  return commands_.contains(name) || shell_operations_.contains(name);
}

void CommandRouter::dispatch(const Caller& caller, std::string_view name, const Json& args,
                             Responder responder) const {
  // The verdict decides which table is searched; a refusal is answered before any lookup.
  const CallCheck checked = check_call(caller.window_label, caller.page_uri, name);
  if (checked == CallCheck::Refused) {
    return responder.reject("operação não permitida: " + std::string(name));
  }
  // A name registered in the other table still counts as unknown. For example, a name the check
  // classifies as a shell operation but that exists only in commands_ gets the unknown-command
  // rejection.
  const auto& table = checked == CallCheck::ShellOperation ? shell_operations_ : commands_;
  const auto it = table.find(name);
  if (it == table.end()) return responder.reject("comando desconhecido: " + std::string(name));
  try {
    // Handlers always see an object: null or any other non-object args become an empty one. Only
    // exceptions thrown on this thread are caught here, not those from work a handler hands to the
    // pool or a coroutine.
    it->second(caller, args.is_object() ? args : Json::object(), responder);
  } catch (const std::exception& e) {
    // A handler's broken invariant must not take the window's event loop down with it.
    responder.reject(domain::exception_text(e));
  }
}

bool CommandRouter::dispatch_message(
    const Caller& caller, std::string_view text,
    std::function<void(const Json& id, bool ok, Json value)> reply) const {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  const auto id = message.find("id");
  // The id must be a JSON number; {"id":"7","cmd":"quit"} is dropped unanswered. The id is copied
  // into the responder's function, so a later answer from another thread still carries it.
  if (id == message.end() || !id->is_number()) return false;
  Responder responder([reply = std::move(reply), id = *id](bool ok, Json value) {
    reply(id, ok, std::move(value));
  });
  const auto cmd = message.find("cmd");
  const auto args = message.find("args");
  // From here on the message is always answered, by a rejection or through dispatch, so the result
  // is true.
  if (cmd == message.end() || !cmd->is_string()) {
    responder.reject("mensagem sem comando");
  } else if (args != message.end() && !args->is_object() && !args->is_null()) {
    responder.reject(argument_error(cmd->get_ref<const std::string&>(), "args"));
  } else {
    dispatch(caller, cmd->get_ref<const std::string&>(),
             args == message.end() ? Json::object() : *args, std::move(responder));
  }
  return true;
}

std::string argument_error(std::string_view command, std::string_view argument) {
  return "o comando " + std::string(command) + " precisa do argumento " + std::string(argument);
}

std::optional<std::string> text_argument(const Json& args, std::string_view command,
                                         const char* name, const Responder& r) {
  // A present value that is null or a number fails too. After a rejection the caller must only
  // return: a second answer would be dropped by the Responder.
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    r.reject(argument_error(command, name));
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_allowed_method(std::string_view method) noexcept {
  return ipc_methods::front_end_may_call(method);
}

std::string web_panel_address(const std::optional<std::string>& api_url) {
  const auto address = api_url ? parse_https_address(*api_url) : std::nullopt;
  if (!address) return std::string(build::kPanelUrl);
  const std::string_view host = address->host;
  // A host of just "api." would leave an empty panel host, so four characters or fewer fall back
  // to the default panel.
  if (host.size() <= 4 || !host.starts_with("api.")) return std::string(build::kPanelUrl);
  std::string panel = "https://" + std::string(host.substr(4));
  if (!address->port.empty()) panel += ":" + std::string(address->port);
  return panel;
}

std::string web_panel_address(const Bridge& bridge) {
  // An absent status, a non-object status, or an api_url that is missing or not text all yield
  // none, which opens the default panel.
  return web_panel_address(bridge.read([](const Snapshot& s) -> std::optional<std::string> {
    if (!s.status || !s.status->is_object()) return std::nullopt;
    const auto it = s.status->find("api_url");
    if (it == s.status->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }));
}

void add_application_operations(CommandRouter& router, std::shared_ptr<const Autostart> autostart) {
  // Each handler keeps the view it is given, so every value passed here must outlive the router.
  const auto constant = [](std::string_view value) {
    return [value](const Caller&, const Json&, Responder r) { r.resolve(std::string(value)); };
  };
  // The return value is ignored: an operation that is not granted is simply left out, and calls to
  // it are then refused or unknown.
  router.add_shell_operation("app.version", constant(build::kVersion));
  router.add_shell_operation("app.name", constant(kProductName));
  router.add_shell_operation("app.identifier", constant(kAppIdentifier));
  router.add_shell_operation("app.bundle_type", constant("deb"));
  // Without an autostart object none of the three autostart operations are registered.
  if (!autostart) return;
  router.add_shell_operation(
      "autostart.is_enabled",
      [autostart](const Caller&, const Json&, Responder r) { r.resolve(autostart->is_enabled()); });
  router.add_shell_operation("autostart.enable",
                             [autostart](const Caller&, const Json&, Responder r) {
                               if (!autostart->enable()) {
                                 return r.reject("não foi possível ativar o início automático");
                               }
                               r.resolve(nullptr);
                             });
  router.add_shell_operation("autostart.disable",
                             [autostart](const Caller&, const Json&, Responder r) {
                               if (!autostart->disable()) {
                                 return r.reject("não foi possível desativar o início automático");
                               }
                               r.resolve(nullptr);
                             });
}

void add_frontend_commands(CommandRouter& router, DesktopApp app,
                           std::shared_ptr<SetupCommands> setup) {
  // The responder is dropped without an answer, so the page's call stays pending while the program
  // ends.
  router.add_command("quit", [app](const Caller&, const Json&, Responder) {
    // Not answered: the program ends.
    app.windows->quit(0);
  });
  router.add_command("open_panel", [app](const Caller&, const Json&, Responder r) {
    app.windows->open_panel();
    r.resolve(nullptr);
  });
  router.add_command("agent_link", [app](const Caller&, const Json&, Responder r) {
    // A snapshot is taken so the three fields come from one consistent state; error is JSON null
    // when there is none.
    const Snapshot s = app.bridge->snapshot();
    r.resolve(Json{{"linked", s.linked},
                   {"error", s.error ? Json(*s.error) : Json()},
                   {"can_mutate", s.can_mutate}});
  });
  router.add_command("agent_call", [app](const Caller&, const Json& args, Responder r) {
    auto method = text_argument(args, "agent_call", "method", r);
    if (!method) return;
    // Only pipe methods opened to the front end are forwarded; others never reach the agent and
    // are rejected in the same {code, message} shape as a remote error.
    if (!is_allowed_method(*method)) {
      return r.reject(Json{{"code", "unknown_method"},
                           {"message", "método não disponível para a interface: " + *method}});
    }
    // Absent params become JSON null. Present ones are converted to plain nlohmann::json, whose
    // objects keep their keys sorted rather than in the declared order.
    const auto params = args.find("params");
    // The handler returns at once and forward_call answers later from the runtime's thread. The
    // completion handler sees an exception only if the coroutine threw; its rejection is dropped
    // if the call was already answered.
    asio::co_spawn(
        app.executor,
        forward_call(app.bridge->socket_path(), std::move(*method),
                     params == args.end() ? nlohmann::json() : nlohmann::json(*params), r),
        [r](std::exception_ptr e) {
          if (e) r.reject(Json{{"code", "unavailable"}, {"message", "falha interna"}});
        });
  });
  // purge must be a JSON boolean. Success is not answered, since uninstall ends the program.
  router.add_command("uninstall",
                     on_pool(setup, [](SetupCommands& s, const Json& args, const Responder& r) {
                       const auto purge = args.find("purge");
                       if (purge == args.end() || !purge->is_boolean()) {
                         return r.reject(argument_error("uninstall", "purge"));
                       }
                       if (auto error = s.uninstall(purge->get<bool>())) r.reject(*error);
                     }));
  // info, step and pairing wait for agent processes, so these run on the setup pool instead of the
  // dispatching thread.
  router.add_command("setup_info",
                     on_pool(setup, [](SetupCommands& s, const Json&, const Responder& r) {
                       r.resolve(s.info().to_json());
                     }));
  router.add_command("setup_step",
                     on_pool(setup, [](SetupCommands& s, const Json& args, const Responder& r) {
                       if (auto step = text_argument(args, "setup_step", "step", r)) {
                         r.resolve(s.step(*step).to_json());
                       }
                     }));
  router.add_command("setup_token",
                     on_pool(setup, [](SetupCommands& s, const Json& args, const Responder& r) {
                       // token is checked before name, so a call missing both gets only the token
                       // rejection.
                       auto token = text_argument(args, "setup_token", "token", r);
                       if (!token) return;
                       if (auto name = text_argument(args, "setup_token", "name", r)) {
                         r.resolve(s.pair_with_token(*token, *name).to_json());
                       }
                     }));
  router.add_command("setup_pair",
                     on_pool(setup, [](SetupCommands& s, const Json& args, const Responder& r) {
                       auto name = text_argument(args, "setup_pair", "name", r);
                       if (!name) return;
                       // No error text means the pairing run started; the call resolves with null.
                       if (auto error = s.start_pairing(*name)) return r.reject(*error);
                       r.resolve(nullptr);
                     }));
  router.add_command("setup_pair_cancel",
                     on_pool(setup, [](SetupCommands& s, const Json&, const Responder& r) {
                       s.cancel_pairing();
                       r.resolve(nullptr);
                     }));
  router.add_command("setup_finish",
                     [setup](const Caller&, const Json&, Responder) { setup->finish(); });
  // Unlike the other setup commands, this one runs directly on the dispatching thread; open_link
  // returns the rejection text when the link is refused or fails to open.
  router.add_command("setup_open_link", [setup](const Caller&, const Json& args, Responder r) {
    auto url = text_argument(args, "setup_open_link", "url", r);
    if (!url) return;
    if (auto error = setup->open_link(*url)) return r.reject(*error);
    r.resolve(nullptr);
  });
}

}  // namespace ovra::desktop
