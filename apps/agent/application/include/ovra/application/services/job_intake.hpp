#pragma once

#include <memory>
#include <string_view>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/services/transport.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/application/use_cases/receive_job.hpp"

namespace ovra::application {

// The transport's job intake over the agent's use cases: receive_job with the job channel,
// cancel_job with the outcome "canceled", and the queue entry removed once its report is out.
class UseCaseJobIntake final : public JobIntake {
 public:
  UseCaseJobIntake(ReceiveJob reception, CancelJob cancellation, JobSender jobs,
                   std::shared_ptr<QueueStore> queue);

  void receive(domain::Job job) override;
  CancelOutcome cancel(std::string_view job_id) override;
  void delivered(const domain::JobReport& report) override;

 private:
  ReceiveJob reception_;
  CancelJob cancellation_;
  JobSender jobs_;
  std::shared_ptr<QueueStore> queue_;
};

}  // namespace ovra::application
