/*
 * Forwards incoming jobs, cancels and delivery reports to the reception, cancellation and cleanup
 * use cases, each checked non-null by `require` at construction.
 */
#include "ovra/application/use_cases/job_intake.hpp"

#include <utility>

#include "ovra/application/use_cases/require.hpp"

namespace ovra::application {

AgentJobIntake::AgentJobIntake(std::shared_ptr<ReceiveJob> reception,
                               std::shared_ptr<CancelJob> cancellation,
                               std::shared_ptr<ReportCleanup> cleanup)
    : reception_(require(std::move(reception), "AgentJobIntake: reception")),
      cancellation_(require(std::move(cancellation), "AgentJobIntake: cancellation")),
      cleanup_(require(std::move(cleanup), "AgentJobIntake: cleanup")) {}

// Yields whatever per-job flags `receive_jobs` returns, one vector for the whole batch.
boost::asio::awaitable<std::vector<bool>> AgentJobIntake::receive(std::vector<domain::Job> jobs) {
  auto receive = reception_->receive_jobs(std::move(jobs));
  co_return co_await std::move(receive);
}

boost::asio::awaitable<CancelOutcome> AgentJobIntake::cancel(std::string job_id) {
  // Cancels arriving here are always recorded as canceled, never as discarded.
  auto cancel = cancellation_->cancel_job(job_id, domain::HistoryOutcome::Canceled);
  co_return co_await std::move(cancel);
}

boost::asio::awaitable<void> AgentJobIntake::delivered(domain::JobReport report) {
  auto remove = cleanup_->remove_reported_job(std::move(report));
  co_await std::move(remove);
}

}  // namespace ovra::application
