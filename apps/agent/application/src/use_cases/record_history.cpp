/*
 * HistoryRecorder turns a finished job into a history line, appends it to the history disk and
 * then emits a control event that carries the line as JSON. record_result picks Failed or Done
 * from the outcome variant, adds the error code name and message for a failure, and passes the
 * line to record_history. record_missing_result first reads the job's newest history line and
 * records only when that line does not already match the outcome and attempt count. The event is
 * emitted even when the append fails.
 */
#include "ovra/application/use_cases/record_history.hpp"

#include <utility>
#include <variant>

#include "ovra/application/control/events.hpp"
#include "ovra/application/ports/history_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::use_cases::record_history";

// Whether `line` is the history line of this finished entry.
bool records(const domain::HistoryEntry& line, const domain::QueuedJob& entry,
             const domain::Outcome& outcome) {
  // Only the OutcomeFailed alternative maps to Failed; every other alternative of the outcome
  // counts as Done.
  const auto expected = std::holds_alternative<domain::OutcomeFailed>(outcome)
                            ? domain::HistoryOutcome::Failed
                            : domain::HistoryOutcome::Done;
  // The attempt count must match as well. For example, a Failed line at attempts 1 does not match
  // a Failed outcome at attempts 2.
  return line.outcome == expected && line.attempts == entry.attempts;
}
}  // namespace

// Each dependency passes through require with its label, so a null pointer is refused here rather
// than at first use.
HistoryRecorder::HistoryRecorder(std::shared_ptr<HistoryDisk> history,
                                 std::shared_ptr<Control> control, std::shared_ptr<Clock> clock)
    : history_(require(std::move(history), "HistoryRecorder: history")),
      control_(require(std::move(control), "HistoryRecorder: control")),
      clock_(require(std::move(clock), "HistoryRecorder: clock")) {}

boost::asio::awaitable<void> HistoryRecorder::record_history(domain::HistoryEntry entry,
                                                             std::string_view event) {
  io_thread_.check();
  const std::string name(event);  // the caller's view may not outlive the suspension
  // The lambda captures its own copy because `entry` is still needed below to build the event
  // payload.
  auto append = history_->run([entry](HistoryStore& store) { return store.append(entry); });
  // A failed append is only logged, and the event below is still emitted.
  if (auto appended = co_await std::move(append); !appended) {
    log::warn(kTarget, "falha ao gravar histórico", {{"error", appended.error().to_string()}});
  }
  nlohmann::json payload;
  // If the conversion throws, the event goes out with a null payload instead of being dropped.
  try {
    payload = domain::history_entry_to_json(entry);
  } catch (...) {
    payload = nullptr;
  }
  control_->emit_event(name, std::move(payload));
}

boost::asio::awaitable<void> HistoryRecorder::record_result(domain::QueuedJob entry,
                                                            domain::Outcome outcome) {
  auto finished_at = clock_->now_rfc3339();
  if (const auto* failed = std::get_if<domain::OutcomeFailed>(&outcome)) {
    auto history =
        domain::new_history_entry(entry.job, domain::HistoryOutcome::Failed, entry.attempts,
                                  entry.received_at, std::move(finished_at));
    // The failed line carries the error code's name and the error message.
    history = set_history_error(std::move(history),
                                std::string(domain::error_code_name(failed->error.code)),
                                failed->error.message);
    auto record = record_history(std::move(history), events::kJobFailed);
    co_await std::move(record);
    co_return;
  }
  auto history = domain::new_history_entry(entry.job, domain::HistoryOutcome::Done, entry.attempts,
                                           entry.received_at, std::move(finished_at));
  auto record = record_history(std::move(history), events::kJobDone);
  co_await std::move(record);
}

boost::asio::awaitable<void> HistoryRecorder::record_missing_result(domain::QueuedJob entry,
                                                                    domain::Outcome outcome) {
  io_thread_.check();
  auto find = history_->run([id = entry.job.id](HistoryStore& store) { return store.find(id); });
  auto found = co_await std::move(find);
  // Only the job's newest line can be this outcome's: an older one (a failure before a retry)
  // leaves it missing. Unreadable: a second line is better than none.
  if (found && *found && records(**found, entry, outcome)) co_return;
  // This is reached when the lookup failed, found no line, or found a newest line that differs.
  // For example, a newest line Failed at attempts 1, against a Done outcome at attempts 2, leads
  // to a new Done line.
  auto record = record_result(std::move(entry), std::move(outcome));
  co_await std::move(record);
}

// The entry is taken by value and returned, so callers move it in and reassign the result.
domain::HistoryEntry set_history_error(domain::HistoryEntry entry, std::string code,
                                       std::string message) {
  entry.error_code = std::move(code);
  entry.message = std::move(message);
  return entry;
}

}  // namespace ovra::application
