#include "ovra/application/use_cases/record_history.hpp"

#include <utility>
#include <variant>

#include "ovra/application/control/events.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::use_cases::record_history";
}

void record_history(const HistoryRecorder& recorder, domain::HistoryEntry entry,
                    std::string_view event) {
  if (auto appended = recorder.history->append(entry); !appended) {
    log::warn(kTarget, "falha ao gravar histórico", {{"error", appended.error().to_string()}});
  }
  nlohmann::json payload;
  try {
    payload = domain::history_entry_to_json(entry);
  } catch (...) {
    payload = nullptr;
  }
  recorder.control->emit_event(event, std::move(payload));
}

void record_result(const HistoryRecorder& recorder, const domain::QueuedJob& entry,
                   const domain::Outcome& outcome) {
  auto finished_at = recorder.clock->now_rfc3339();
  if (const auto* failed = std::get_if<domain::OutcomeFailed>(&outcome)) {
    auto history =
        domain::new_history_entry(entry.job, domain::HistoryOutcome::Failed, entry.attempts,
                                  entry.received_at, std::move(finished_at));
    history = set_history_error(std::move(history),
                                std::string(domain::error_code_name(failed->error.code)),
                                failed->error.message);
    record_history(recorder, std::move(history), events::kJobFailed);
    return;
  }
  auto history = domain::new_history_entry(entry.job, domain::HistoryOutcome::Done, entry.attempts,
                                           entry.received_at, std::move(finished_at));
  record_history(recorder, std::move(history), events::kJobDone);
}

domain::HistoryEntry set_history_error(domain::HistoryEntry entry, std::string code,
                                       std::string message) {
  entry.error_code = std::move(code);
  entry.message = std::move(message);
  return entry;
}

}  // namespace ovra::application
