#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

// Appends finished jobs to the history and publishes them. Belongs to the io thread.
class HistoryRecorder {
 public:
  HistoryRecorder(std::shared_ptr<HistoryDisk> history, std::shared_ptr<Control> control,
                  std::shared_ptr<Clock> clock);

  // Appends the entry and then publishes it as `event`; a failed append is only logged.
  boost::asio::awaitable<void> record_history(domain::HistoryEntry entry, std::string_view event);

  // History line and job.done / job.failed of a job the worker finished.
  boost::asio::awaitable<void> record_result(domain::QueuedJob entry, domain::Outcome outcome);

  // The same for a finished queue entry found at start, unless the job's newest history line is
  // already this outcome: the agent may have died between saving the outcome and appending it.
  boost::asio::awaitable<void> record_missing_result(domain::QueuedJob entry,
                                                     domain::Outcome outcome);

  std::string now_rfc3339() const { return clock_->now_rfc3339(); }

 private:
  std::shared_ptr<HistoryDisk> history_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<Clock> clock_;
  IoThreadAffinity io_thread_;
};

domain::HistoryEntry set_history_error(domain::HistoryEntry entry, std::string code,
                                       std::string message);

}  // namespace ovra::application
