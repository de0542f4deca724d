#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/application/use_cases/receive_job.hpp"

namespace ovra::application {

// What the transport does with the jobs and cancellations the service sends. Belongs to the io
// thread.
class JobIntake {
 public:
  JobIntake(std::shared_ptr<ReceiveJob> reception, std::shared_ptr<CancelJob> cancellation);

  boost::asio::awaitable<void> receive_job(domain::Job job);
  // cancel_job with the canceled outcome, then its log line.
  boost::asio::awaitable<CancelOutcome> cancel_job(std::string job_id);

 private:
  std::shared_ptr<ReceiveJob> reception_;
  std::shared_ptr<CancelJob> cancellation_;
};

}  // namespace ovra::application
