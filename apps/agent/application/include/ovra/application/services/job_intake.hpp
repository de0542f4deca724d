#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

// What the transport does with what the service sends. The composition root binds it to the
// agent's receive and cancel use cases and its report cleanup. Belongs to the io thread; each
// call may wait for the disk, never for the worker.
class JobIntake {
 public:
  virtual ~JobIntake() = default;

  // Jobs that came together, to be acknowledged: stored together and handed to the worker in
  // order (a job already held is ignored). Says for each whether it may be acknowledged now.
  virtual boost::asio::awaitable<std::vector<bool>> receive(std::vector<domain::Job> jobs) = 0;
  // Cancels a pending job with the history outcome "canceled".
  virtual boost::asio::awaitable<CancelOutcome> cancel(std::string job_id) = 0;
  // A Done, Failed or Canceled report reached the service: the job's queue entry may go.
  virtual boost::asio::awaitable<void> delivered(domain::JobReport report) = 0;
};

}  // namespace ovra::application
