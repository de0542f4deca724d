/*
 * Builds the tray's context menu from a Snapshot and turns the id of a clicked entry into a window
 * action or an agent call. build_tray_menu gives each actionable entry a string id, and
 * on_menu_event dispatches on those same ids, so ids such as "pause:15" and "test:<name>" carry
 * their argument after the colon. Agent calls go through spawn_tray_action, which starts
 * run_tray_action on the app's executor. A successful call stays silent; a failed one becomes a
 * desktop notification worded by action_failure_notice.
 */
#include "ovra/desktop/tray_menu.hpp"

#include <optional>

#include "json_fields.hpp"
#include "ovra/build_info.hpp"
#include "ovra/desktop/app.hpp"
#include "ovra/desktop/tray.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::desktop {

namespace {

using ipc_methods::Method;
using nlohmann::json;

// A clickable entry with an id that on_menu_event can match. The last field holds child entries
// only for submenus, so it stays empty here.
MenuEntry item(std::string id, std::string text, bool enabled = true) {
  return MenuEntry{MenuEntry::Type::Item, std::move(id), std::move(text), enabled, {}, {}};
}
MenuEntry separator() { return MenuEntry{MenuEntry::Type::Separator, {}, {}, true, {}, {}}; }
// A submenu has no id of its own; only its children carry ids for on_menu_event.
MenuEntry submenu(std::string text, bool enabled, Menu entries) {
  return MenuEntry{MenuEntry::Type::Submenu, {}, std::move(text), enabled, {}, std::move(entries)};
}

// Any state other than the three listed, including a missing or non-text "state", reads as
// "pronta".
std::string_view state_word(const json& printer) {
  if (const std::string* s = detail::text_member(printer, "state")) {
    if (*s == "error") return "com erro";
    if (*s == "offline") return "offline";
    if (*s == "printing") return "imprimindo";
  }
  return "pronta";
}

// "15", "+5": an unsigned 64-bit decimal; anything else is none.
std::optional<std::uint64_t> parse_minutes(std::string_view text) {
  // Only one leading '+' is dropped: "+" alone becomes empty and yields none, and "++5" fails on
  // its second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that n * 10 + digit still fits in 64 bits. For example,
    // "18446744073709551616" is rejected at its last digit because 1844674407370955161 >
    // (UINT64_MAX - 6) / 10.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Gives the params shape {"printer": name} used for every PrintersTest call.
json printer_param(std::string name) {
  json params = json::object();
  params["printer"] = std::move(name);
  return params;
}

}  // namespace

Menu build_tray_menu(const Snapshot& snapshot) {
  Menu printers;
  Menu tests;
  for (const json& p : snapshot.printers) {
    // A printer without a name shows "?", and its test id becomes "test:?", which on_menu_event
    // sends as a printer named "?".
    const std::string name = printer_name(p).value_or("?");
    // Every status row shares the id "printers", so any row opens the same page in the main
    // window.
    printers.push_back(item("printers", name + " · " + std::string(state_word(p))));
    tests.push_back(item("test:" + name, name));
  }
  // "Testar todas" appears only with two or more printers; with one, that printer's own entry does
  // the same thing.
  if (snapshot.printers.size() >= 2) {
    tests.push_back(separator());
    tests.push_back(item("test-all", "Testar todas"));
  }
  // With no printers, a disabled placeholder with an empty id fills this submenu, and the test
  // submenu stays empty.
  if (snapshot.printers.empty()) {
    printers.push_back(
        MenuEntry{MenuEntry::Type::Item, {}, "Nenhuma impressora encontrada", false, {}, {}});
  }

  const bool paused = is_paused(snapshot);
  Menu pause_items;
  // A paused snapshot offers only resume. Otherwise the ids "pause:15", "pause:60" and "pause"
  // become Pause with 15 minutes, with 60 minutes, or with no minutes.
  if (paused) {
    pause_items.push_back(item("resume", "Retomar agora"));
  } else {
    pause_items.push_back(item("pause:15", "Por 15 minutos"));
    pause_items.push_back(item("pause:60", "Por 1 hora"));
    pause_items.push_back(item("pause", "Até retomar"));
  }

  const std::uint64_t queued = queue_length(snapshot);
  std::string queue_text = "Fila local";
  // For example, 3 queued jobs show "Fila local (3)"; with zero, no count is shown.
  if (queued > 0) queue_text += " (" + std::to_string(queued) + ")";

  MenuEntry open = item("open", "Abrir Ovra");
  open.accelerator = "Ctrl+Shift+T";

  Menu menu;
  // The header is disabled, and on_menu_event ignores its id.
  menu.push_back(item("header", status_text(snapshot) + " · " + station_label(snapshot), false));
  menu.push_back(separator());
  menu.push_back(std::move(open));
  menu.push_back(item("panel", "Abrir painel na web"));
  menu.push_back(separator());
  menu.push_back(submenu("Impressoras", true, std::move(printers)));
  menu.push_back(submenu("Imprimir página de teste", true, std::move(tests)));
  menu.push_back(item("queue", std::move(queue_text)));
  menu.push_back(item("history", "Histórico recente"));
  menu.push_back(separator());
  // The title shows whether printing is paused, and the whole submenu is enabled only when the
  // snapshot says changes are allowed.
  menu.push_back(submenu(paused ? "Impressão pausada" : "Pausar impressão", snapshot.can_mutate,
                         std::move(pause_items)));
  menu.push_back(item("reconnect", "Reconectar agora"));
  menu.push_back(separator());
  menu.push_back(item("diagnostics", "Diagnóstico"));
  menu.push_back(item("logs", "Ver logs"));
  menu.push_back(item("settings", "Configurações"));
  menu.push_back(separator());
  menu.push_back(item("about", "Sobre o Ovra (" + std::string(build::kVersion) + ")"));
  menu.push_back(item("quit", "Fechar ícone (o serviço segue imprimindo)"));
  return menu;
}

// Exact ids are checked before the prefixed ones, so "pause" never reaches the "pause:" branch.
// Unknown or empty ids do nothing.
void on_menu_event(const DesktopApp& app, std::string_view id) {
  if (id == "open") return app.windows->show_main(std::nullopt);
  if (id == "panel") return app.windows->open_panel();
  if (id == "printers" || id == "queue" || id == "history" || id == "diagnostics" ||
      id == "settings" || id == "about") {
    return app.windows->show_main(std::string(id));
  }
  // Logs have no page of their own and open the diagnostics page.
  if (id == "logs") return app.windows->show_main("diagnostics");
  if (id == "quit") return app.windows->quit(0);
  // An empty params object carries no "minutes", which is the open-ended pause; resume and
  // reconnect send null params instead.
  if (id == "pause") return spawn_tray_action(app, Method::Pause, json::object());
  if (id == "resume") return spawn_tray_action(app, Method::Resume, nullptr);
  if (id == "reconnect") return spawn_tray_action(app, Method::Reconnect, nullptr);
  if (id == "test-all") {
    // The lock is held only while the names are copied.
    const auto names = app.bridge->read([](const Snapshot& s) { return printer_names(s); });
    // Each printer gets its own task, so each failed test raises its own notification.
    for (const std::string& name : names) {
      spawn_tray_action(app, Method::PrintersTest, printer_param(name));
    }
    return;
  }
  if (id.starts_with("pause:")) {
    // substr(6) drops "pause:"; "pause:15" becomes {"minutes": 15}, and an unparsable number such
    // as "pause:x" is silently ignored.
    if (auto minutes = parse_minutes(id.substr(6))) {
      json params = json::object();
      params["minutes"] = *minutes;
      spawn_tray_action(app, Method::Pause, std::move(params));
    }
    return;
  }
  if (id.starts_with("test:")) {
    // Everything after "test:" is the printer name, including any further colons.
    spawn_tray_action(app, Method::PrintersTest, printer_param(std::string(id.substr(5))));
  }
}

// The title follows the method and falls back to a generic one. The body is the agent's message,
// except for the "forbidden" code, which gets a fixed text naming the group to join.
ActionNotice action_failure_notice(Method method, const RemoteError& error) {
  std::string title = "Ação não concluída";
  if (method == Method::Pause || method == Method::Resume) {
    title = "Não deu para mudar a pausa";
  } else if (method == Method::Reconnect) {
    title = "Não deu para reconectar";
  } else if (method == Method::PrintersTest) {
    title = "Teste não saiu";
  }
  if (error.code == "forbidden") {
    return {std::move(title),
            "Sem permissão. Peça ao administrador para incluir seu usuário no grupo "
            "\"ovra-operadores\"."};
  }
  return {std::move(title), error.message};
}

// Takes the app by value, so the coroutine frame keeps its own copy after spawn_tray_action
// returns.
asio::awaitable<void> run_tray_action(DesktopApp app, Method method, json params) {
  auto call = bridge_call(app.bridge->socket_path(), std::string(ipc_methods::method_name(method)),
                          std::move(params));
  auto result = co_await std::move(call);
  if (result) co_return;
  const ActionNotice notice = action_failure_notice(method, result.error());
  app.notifications->notify(notice.title, notice.body);
}

void spawn_tray_action(const DesktopApp& app, Method method, json params) {
  runtime::spawn(app.executor, run_tray_action(app, method, std::move(params)), "tray action");
}

}  // namespace ovra::desktop
