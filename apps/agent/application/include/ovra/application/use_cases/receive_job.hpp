#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

// Takes a newly acknowledged job into the queue and hands it to the worker. Belongs to the io
// thread.
class ReceiveJob {
 public:
  ReceiveJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<HistoryDisk> history,
             std::shared_ptr<Control> control, std::shared_ptr<Clock> clock, JobSender jobs);

  // A job already held, or already printed (done in the history), is ignored: the service
  // offers a job again when its acknowledgement never arrived. One that cannot be stored is
  // handed on all the same. Waits only for the stores, never for the worker. The jobs are
  // stored together (one flush of the queue folder) and handed on in order. Says for each job
  // whether it may be acknowledged: not when its entry took its place but the folder's flush
  // failed, so that the service offers it again (and finds it held).
  boost::asio::awaitable<std::vector<bool>> receive_jobs(std::vector<domain::Job> jobs);

 private:
  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<HistoryDisk> history_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<Clock> clock_;
  JobSender jobs_;
  IoThreadAffinity io_thread_;
};

}  // namespace ovra::application
