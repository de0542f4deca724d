#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/job_tracker.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/domain/history.hpp"

namespace ovra::application {

enum class CancelOutcome : std::uint8_t { Discarded, AlreadyPrinting, NotPending };

// Cancels pending jobs for the transport and discards them for the pipe. Belongs to the io
// thread.
class CancelJob {
 public:
  // `in_flight`: prints that outlived an earlier pass count as printing too.
  CancelJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<JobTracker> tracker,
            std::shared_ptr<HistoryRecorder> recorder, std::shared_ptr<InFlightPrints> in_flight);

  // Removes a job that is still pending (also one waiting between attempts) and records it with
  // `outcome` (canceled or discarded). A job that is printing is left alone. Once started, runs to
  // its end even when the caller is cancelled.
  boost::asio::awaitable<CancelOutcome> cancel_job(std::string job_id,
                                                   domain::HistoryOutcome outcome);

 private:
  boost::asio::awaitable<CancelOutcome> cancel_steps(std::string job_id,
                                                     domain::HistoryOutcome outcome);

  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<JobTracker> tracker_;
  std::shared_ptr<HistoryRecorder> recorder_;
  std::shared_ptr<InFlightPrints> in_flight_;
  IoThreadAffinity io_thread_;
};

void log_cancel_outcome(std::string_view job_id, CancelOutcome outcome);

}  // namespace ovra::application
