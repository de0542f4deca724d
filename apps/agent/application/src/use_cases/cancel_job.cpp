#include "ovra/application/use_cases/cancel_job.hpp"

#include <string>
#include <utility>

#include "ovra/application/control/events.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::use_cases::cancel_job";
}

CancelOutcome cancel_job(const CancelJob& context, std::string_view job_id,
                         domain::HistoryOutcome outcome) {
  domain::QueuedJob stored;
  {
    auto lock = context.tracker->lock();
    if (context.tracker->current_id(lock) == job_id) return CancelOutcome::AlreadyPrinting;
    // Looked at before the store: such a print saves its outcome before it stops counting.
    if (context.in_flight && context.in_flight->running(job_id)) {
      return CancelOutcome::AlreadyPrinting;
    }
    auto found = context.queue->get(job_id);
    if (!found || !*found || (*found)->outcome) return CancelOutcome::NotPending;
    stored = std::move(**found);
    context.tracker->add_canceled(lock, std::string(job_id));
    if (auto removed = context.queue->remove(job_id); !removed) {
      log::warn(kTarget, "falha ao remover cancelado da fila",
                {{"job", job_id}, {"error", removed.error().to_string()}});
    }
  }
  auto finished_at = context.recorder->clock->now_rfc3339();
  auto entry = domain::new_history_entry(stored.job, outcome, stored.attempts, stored.received_at,
                                         std::move(finished_at));
  const auto event =
      outcome == domain::HistoryOutcome::Discarded ? events::kJobDiscarded : events::kJobCanceled;
  record_history(*context.recorder, std::move(entry), event);
  return CancelOutcome::Discarded;
}

void log_cancel_outcome(std::string_view job_id, CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::Discarded:
      log::info(kTarget, "trabalho cancelado e descartado da fila", {{"job", job_id}});
      return;
    case CancelOutcome::AlreadyPrinting:
      log::info(kTarget, "cancelamento ignorado: já está imprimindo", {{"job", job_id}});
      return;
    case CancelOutcome::NotPending:
      log::debug(kTarget, "cancelamento de trabalho que não está pendente", {{"job", job_id}});
      return;
  }
}

}  // namespace ovra::application
