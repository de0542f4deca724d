#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ovra/application/services/job_intake.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/application/use_cases/receive_job.hpp"
#include "ovra/application/use_cases/report_cleanup.hpp"

namespace ovra::application {

// The transport's job intake over the agent's use cases. Belongs to the io thread.
class AgentJobIntake final : public JobIntake {
 public:
  AgentJobIntake(std::shared_ptr<ReceiveJob> reception, std::shared_ptr<CancelJob> cancellation,
                 std::shared_ptr<ReportCleanup> cleanup);

  boost::asio::awaitable<std::vector<bool>> receive(std::vector<domain::Job> jobs) override;
  // cancel_job with the canceled outcome; the caller logs the outcome.
  boost::asio::awaitable<CancelOutcome> cancel(std::string job_id) override;
  boost::asio::awaitable<void> delivered(domain::JobReport report) override;

 private:
  std::shared_ptr<ReceiveJob> reception_;
  std::shared_ptr<CancelJob> cancellation_;
  std::shared_ptr<ReportCleanup> cleanup_;
};

}  // namespace ovra::application
