#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
#include "ovra/runtime/channel.hpp"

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
  // the job channel is closed. While a job's outcome is written, the next job is taken (its
  // entry read, its content downloaded), but nothing of it reaches a printer before that write
  // is done; the history lines and reports follow on a task of their own, in job order, and the
  // worker ends only once they are all out. A job begins only once the previous one's history
  // line and event are out, and only when printing is not paused at that moment.
  static boost::asio::awaitable<void> run_worker(std::shared_ptr<ProcessJob> self, JobReceiver jobs,
                                                 ReportSender reports);

 private:
  // How one attempt ended: the entry as saved, and the error when another attempt is due.
  struct AttemptEnd {
    bool retry = false;
    // Not begun: printing was paused when it was due to. The entry is as it came.
    bool held = false;
    domain::QueuedJob entry;
    std::optional<domain::PrintError> last_error;
    // Handed on to be recorded: cancelled once its history line and event are out.
    std::optional<runtime::CancelToken> recorded;
  };

  using Content = std::expected<std::vector<std::uint8_t>, domain::PrintError>;
  // What a job taken ahead brings to its first attempt: its content, and the sink of its printer
  // (as the cached list had it) already connected, where it has a connection to make.
  struct Readied {
    std::optional<Content> content;
    std::optional<domain::PrinterInfo> printer;
    std::unique_ptr<PrintSink> sink;
  };
  // A job as the worker takes it: whether a print of an earlier pass saved its outcome
  // unreported, and its stored entry (none when missing or unreadable).
  struct Taken {
    domain::Job job;
    bool saved_by_earlier_pass = false;
    std::optional<domain::QueuedJob> stored;
    Readied readied;
  };
  // The next job, taken while the last one's outcome is written.
  struct Ahead;
  // The attempt's mark in InFlightPrints; defined with the use case.
  class InFlightMark;
  // A job whose final outcome is known: the outputs hear of it (once it is saved), then its
  // history line and report follow, in job order.
  struct Finished {
    domain::QueuedJob entry;
    std::shared_ptr<InFlightMark> in_flight;
    bool saved = false;
    std::uint32_t attempt = 0;
  };
  using FinishedSender = runtime::Sender<Finished>;
  // Called once an attempt's final outcome is known, as its save begins.
  using OnFinal = std::function<void(const std::string& job_id)>;
  // What the worker loop gives a job: where its final outcome goes for its history line and
  // report, what to do as that outcome is saved, and the recording of the job handed on before
  // it, which its first attempt waits for.
  struct Handoff {
    FinishedSender finished;
    OnFinal on_final;
    std::optional<runtime::CancelToken> previous_recorded;
  };
  // How a job left the worker loop's hands.
  struct JobEnd {
    // Paused before its first attempt began: taken again after the pause, readied anew.
    std::optional<Taken> held;
    // Its final outcome was handed on; cancelled once its history line and event are out.
    std::optional<runtime::CancelToken> recorded;
  };

  // None when the shutdown came first. `ahead`: read beside the outcome being saved, and with
  // the content downloaded.
  boost::asio::awaitable<std::optional<Taken>> take(domain::Job job, bool ahead);
  static boost::asio::awaitable<void> take_ahead(std::shared_ptr<ProcessJob> self,
                                                 std::shared_ptr<Ahead> ahead);
  // Without a handoff, the history line and report are written before this returns, and the
  // pause is not looked at.
  boost::asio::awaitable<JobEnd> run_job(Taken taken, ReportSender reports,
                                         std::optional<Handoff> handoff);
  // `first`: the job's first attempt in this pass, the one a pause still holds.
  boost::asio::awaitable<AttemptEnd> run_attempt(domain::Job job, domain::QueuedJob entry,
                                                 Readied readied, ReportSender reports,
                                                 std::optional<Handoff> handoff, bool first);
  // None when a stop or restart cut the download short: no attempt was made.
  using PrintResult = std::optional<std::expected<void, domain::PrintError>>;
  boost::asio::awaitable<PrintResult> attempt_print(domain::Job job, Readied readied);
  boost::asio::awaitable<void> finish(Finished finished, ReportSender reports);
  boost::asio::awaitable<void> settle_printed(domain::QueuedJob entry, ReportSender reports);
  static boost::asio::awaitable<void> run_finisher(std::shared_ptr<ProcessJob> self,
                                                   runtime::Receiver<Finished> finished,
                                                   ReportSender reports);
  static boost::asio::awaitable<void> worker_loop(std::shared_ptr<ProcessJob> self,
                                                  JobReceiver jobs, ReportSender reports,
                                                  FinishedSender finished);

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
