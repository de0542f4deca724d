/*
 * Turns link changes and agent events into desktop notifications, limited in rate per key.
 * should_notify records when each key was last shown. down_ records that the service or connection
 * was lost, so only the next recovery produces a "back" notice. printer_states_ holds each
 * printer's last known state, so a notice fires only when a printer moves into error or offline.
 * Separate mutexes guard the timestamp map and the printer map.
 */
#include "ovra/desktop/notifier.hpp"

#include <chrono>

#include "json_fields.hpp"

namespace ovra::desktop {

namespace {

using nlohmann::json;

using detail::member;
using detail::text_member;

// A text field of `data`, or `fallback` when it is missing or not a text.
std::string text_or(const json& data, const char* key, std::string_view fallback) {
  const std::string* text = text_member(data, key);
  return text ? *text : std::string(fallback);
}

bool is_trouble(std::string_view state) { return state == "error" || state == "offline"; }

}  // namespace

// The first call for a key passes and records now. Later calls pass only once min_interval_secs
// have passed, which also resets the time: with 30 s, a second job.failed 20 s after the first is
// dropped, while one at 31 s shows. A recorded time later than now also drops the call.
bool Notifier::should_notify(std::string_view key, std::uint64_t min_interval_secs) {
  std::lock_guard lock(shown_mu_);
  const Clock::time_point now = clock_->steady_now();
  if (auto it = shown_.find(key); it != shown_.end()) {
    if (it->second > now) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
    if (static_cast<std::uint64_t>(elapsed.count()) < min_interval_secs) return false;
    it->second = now;
    return true;
  }
  shown_.emplace(std::string(key), now);
  return true;
}

void Notifier::on_link(NotificationSink& sink) {
  // exchange clears the flag and reports whether it was set, so only the first link after a loss
  // notifies.
  if (down_.exchange(false)) sink.notify("Conexão de volta", "O serviço Ovra respondeu de novo.");
}

void Notifier::on_loss(NotificationSink& sink) {
  down_.store(true);
  // down_ is set on every loss, but the notice shows at most once every 10 minutes.
  if (should_notify("service", 600)) {
    sink.notify("Serviço Ovra parado", "As etiquetas não saem até o serviço OvraAgent voltar.");
  }
}

void Notifier::on_event(NotificationSink& sink, std::string_view name, const json& data) {
  if (name == "job.failed") {
    if (should_notify("job.failed", 30)) {
      sink.notify("Trabalho falhou", text_or(data, "title", "Trabalho") + ": " +
                                         text_or(data, "message", "falha ao imprimir") +
                                         ". Reimprima pelo histórico.");
    }
  } else if (name == "update.changed") {
    const json* staged = member(data, "staged");
    // Only staged set to true notifies, at most once every 6 hours.
    if (staged != nullptr && staged->is_boolean() && staged->get<bool>() &&
        should_notify("update", 21600)) {
      sink.notify("Atualização pronta", "A versão " + text_or(data, "available", "nova") +
                                            " entra quando a fila esvaziar.");
    }
  } else if (name == "status.changed") {
    const std::string* state = text_member(data, "state");
    if (state == nullptr) return;
    const std::string& s = *state;
    if (s == "online" || s == "polling") {
      if (down_.exchange(false)) {
        sink.notify("Conexão de volta", "O Ovra voltou a receber trabalhos.");
      }
    } else if (s == "unauthorized" || s == "offline") {
      down_.store(true);
    }
  } else if (name == "printers.changed") {
    on_printers_changed(sink, data);
  }
}

void Notifier::seed_printer_states(const std::vector<json>& printers) {
  std::lock_guard lock(printer_states_mu_);
  for (const json& p : printers) {
    const std::string* name = text_member(p, "system_name");
    const std::string* state = text_member(p, "state");
    if (name != nullptr && state != nullptr) printer_states_[*name] = *state;
  }
}

void Notifier::on_printers_changed(NotificationSink& sink, const json& data) {
  const json* printers = member(data, "printers");
  if (printers == nullptr || !printers->is_array()) return;
  std::lock_guard lock(printer_states_mu_);
  for (const json& p : *printers) {
    const std::string* name_text = text_member(p, "system_name");
    const std::string* state_text = text_member(p, "state");
    if (name_text == nullptr || state_text == nullptr) continue;
    const std::string& name = *name_text;
    const std::string& state = *state_text;
    std::optional<std::string> before;
    if (auto it = printer_states_.find(name); it != printer_states_.end()) {
      // std::exchange stores the new state and yields the old one, so every named printer in the
      // event updates the map even when no notice follows.
      before = std::exchange(it->second, state);
    } else {
      printer_states_.emplace(name, state);
    }
    // A printer not seen before has no previous state and stays quiet, and so does a move between
    // error and offline. Example: online to error notifies "X com erro", while error to offline
    // does not.
    if (is_trouble(state) && before && !is_trouble(*before) &&
        should_notify("printer:" + name, 600)) {
      sink.notify(name + (state == "error" ? " com erro" : " offline"),
                  "Confira cabo, papel e energia, depois imprima um teste.");
    }
  }
}

}  // namespace ovra::desktop
