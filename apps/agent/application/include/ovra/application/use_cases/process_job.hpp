#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/job_tracker.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

struct WorkerTiming {
  std::chrono::milliseconds retry_delay{5000};
  // Longest sleep of a paused worker before it looks at the pause again.
  std::chrono::milliseconds pause_idle_wait{3600 * 1000};
};

// The worker's use case: one job from its stored entry to its final outcome. Belongs to the io
// thread.
class ProcessJob {
 public:
  ProcessJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<PrintOutputs> outputs,
             std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock,
             std::shared_ptr<JobTracker> tracker, std::shared_ptr<Control> control,
             std::shared_ptr<HistoryRecorder> recorder, std::shared_ptr<PrinterRegistry> printers,
             std::shared_ptr<InFlightPrints> in_flight, runtime::CancelToken shutdown,
             WorkerTiming timing);

  // Runs the job until its final outcome is saved, recorded and reported (or until it is
  // canceled, found finished, or stopped by shutdown).
  boost::asio::awaitable<void> process_job(domain::Job job, ReportSender reports);

  // Prints the jobs it receives one at a time, honouring the pause; ends on shutdown or when
  // the job channel is closed.
  static boost::asio::awaitable<void> run_worker(std::shared_ptr<ProcessJob> self, JobReceiver jobs,
                                                 ReportSender reports);

 private:
  // How one attempt ended: the entry as saved, and the error when another attempt is due.
  struct AttemptEnd {
    bool retry = false;
    domain::QueuedJob entry;
    std::optional<domain::PrintError> last_error;
  };

  boost::asio::awaitable<AttemptEnd> run_attempt(domain::Job job, domain::QueuedJob entry,
                                                 ReportSender reports);
  // None when a stop or restart cut the download short: no attempt was made.
  using PrintResult = std::optional<std::expected<void, domain::PrintError>>;
  boost::asio::awaitable<PrintResult> attempt_print(domain::Job job);

  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<PrintOutputs> outputs_;
  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<JobTracker> tracker_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<HistoryRecorder> recorder_;
  std::shared_ptr<PrinterRegistry> printers_;
  std::shared_ptr<InFlightPrints> in_flight_;
  runtime::CancelToken shutdown_;
  WorkerTiming timing_;
  IoThreadAffinity io_thread_;
};

}  // namespace ovra::application
