#pragma once

// The rules that turn the agent's events and the bridge's link changes into desktop
// notifications, with a per-key throttle counted from the last notice actually shown.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/desktop/clock.hpp"
#include "ovra/desktop/sinks.hpp"

namespace ovra::desktop {

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // True (and remembered as shown now) when `key` was never shown or at least `min_interval_secs`
  // whole seconds have passed since it last was; a clock that went back suppresses.
  [[nodiscard]] bool should_notify(std::string_view key, std::uint64_t min_interval_secs);

  // The bridge linked while it had not been linked.
  void on_link(NotificationSink& sink);
  // A link that had been established failed.
  void on_loss(NotificationSink& sink);
  // An agent event, after it was passed to the front end.
  void on_event(NotificationSink& sink, std::string_view name, const nlohmann::json& data);
  // Remembers the printers' states of a `printers.list` reply without notifying.
  void seed_printer_states(const std::vector<nlohmann::json>& printers);

  [[nodiscard]] bool down() const noexcept { return down_.load(); }

 private:
  void on_printers_changed(NotificationSink& sink, const nlohmann::json& data);

  std::shared_ptr<const Clock> clock_;
  std::mutex shown_mu_;
  std::map<std::string, Clock::time_point, std::less<>> shown_;
  // Lock order: printer_states_mu_ before shown_mu_.
  std::mutex printer_states_mu_;
  std::map<std::string, std::string, std::less<>> printer_states_;
  std::atomic<bool> down_{false};
};

}  // namespace ovra::desktop
