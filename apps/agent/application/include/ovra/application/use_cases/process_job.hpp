#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/job_tracker.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

// The worker's use-case object.
struct ProcessJob {
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<PrintOutputs> outputs;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<JobTracker> tracker;
  std::shared_ptr<Control> control;
  std::shared_ptr<HistoryRecorder> recorder;
  std::shared_ptr<PrinterRegistry> printers;
  runtime::CancelToken shutdown;
  std::chrono::milliseconds retry_delay{5000};
  std::chrono::milliseconds pause_idle_wait{3600 * 1000};
  std::shared_ptr<InFlightPrints> in_flight;
};

// Runs one job from its stored entry to its final outcome (or until it is canceled, found
// finished, or stopped by shutdown).
boost::asio::awaitable<void> process_job(std::shared_ptr<ProcessJob> context, domain::Job job,
                                         ReportSender reports);

// Prints the jobs it receives one at a time, honouring the pause; ends on shutdown or when the
// job channel is closed.
boost::asio::awaitable<void> run_worker(std::shared_ptr<ProcessJob> context, JobReceiver jobs,
                                        ReportSender reports);

}  // namespace ovra::application
