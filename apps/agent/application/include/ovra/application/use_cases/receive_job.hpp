#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
  // handed on all the same, once per pass: a later offer of it only tries to store it. Waits
  // only for the stores, never for the worker. The jobs are stored together (one flush of the
  // queue folder) and handed on in order. Says for each job whether it may be acknowledged: only
  // when its entry is surely on disk (the folder flushed after its entry took its place, or
  // found it held), or it was printed, so that the service offers any other again.
  boost::asio::awaitable<std::vector<bool>> receive_jobs(std::vector<domain::Job> jobs);

 private:
  // One job of the batch after its insert: logged, handed on or not; whether to acknowledge it.
  boost::asio::awaitable<bool> take_in(domain::Job& job, Inserted stored,
                                       const std::optional<domain::IoError>& flush_error,
                                       std::string received_at);

  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<HistoryDisk> history_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<Clock> clock_;
  JobSender jobs_;
  IoThreadAffinity io_thread_;
  // Jobs handed to the worker in this pass without an entry on disk.
  std::set<std::string, std::less<>> unstored_;
};

}  // namespace ovra::application
