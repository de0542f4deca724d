/*
 * Fronts job intake. Receiving hands a job and the job sender to the reception use case, and
 * cancelling records the Canceled history outcome. A delivered report removes its job from the
 * queue store.
 */
#include "ovra/application/services/job_intake.hpp"

#include <utility>
#include <variant>

#include "ovra/runtime/log.hpp"

namespace ovra::application {

UseCaseJobIntake::UseCaseJobIntake(ReceiveJob reception, CancelJob cancellation, JobSender jobs,
                                   std::shared_ptr<QueueStore> queue)
    : reception_(std::move(reception)),
      cancellation_(std::move(cancellation)),
      jobs_(std::move(jobs)),
      queue_(std::move(queue)) {}

void UseCaseJobIntake::receive(domain::Job job) { receive_job(reception_, std::move(job), jobs_); }

CancelOutcome UseCaseJobIntake::cancel(std::string_view job_id) {
  return cancel_job(cancellation_, job_id, domain::HistoryOutcome::Canceled);
}

void UseCaseJobIntake::delivered(const domain::JobReport& report) {
  // Ack reports are skipped; every other report kind removes its job from the queue.
  if (std::holds_alternative<domain::report::Ack>(report)) return;
  const auto& job_id = domain::job_report_id(report);
  // A failed removal is only logged and not retried.
  if (auto removed = queue_->remove(job_id); !removed) {
    log::warn("ovra_application::use_cases::report_result", "falha ao remover da fila",
              {{"job", job_id}, {"error", removed.error().to_string()}});
  }
}

}  // namespace ovra::application
