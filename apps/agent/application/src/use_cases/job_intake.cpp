#include "ovra/application/use_cases/job_intake.hpp"

#include <utility>

#include "ovra/application/use_cases/require.hpp"

namespace ovra::application {

JobIntake::JobIntake(std::shared_ptr<ReceiveJob> reception, std::shared_ptr<CancelJob> cancellation)
    : reception_(require(std::move(reception), "JobIntake: reception")),
      cancellation_(require(std::move(cancellation), "JobIntake: cancellation")) {}

boost::asio::awaitable<void> JobIntake::receive_job(domain::Job job) {
  auto receive = reception_->receive_job(std::move(job));
  co_await std::move(receive);
}

boost::asio::awaitable<CancelOutcome> JobIntake::cancel_job(std::string job_id) {
  auto cancel = cancellation_->cancel_job(job_id, domain::HistoryOutcome::Canceled);
  const auto outcome = co_await std::move(cancel);
  log_cancel_outcome(job_id, outcome);
  co_return outcome;
}

}  // namespace ovra::application
