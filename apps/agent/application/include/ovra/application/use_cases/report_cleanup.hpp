#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ovra/application/stores/disk_store.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::application {

// The transport's last step for a delivered report: a finished entry leaves the queue only here.
// Belongs to the io thread.
class ReportCleanup {
 public:
  ReportCleanup(std::shared_ptr<QueueDisk> queue, std::shared_ptr<HistoryDisk> history,
                std::shared_ptr<InFlightPrints> in_flight);

  // Removes the entry of a delivered Done, Failed or Canceled report; an Ack removes nothing.
  // A Done or Failed report removes the entry only while it still holds that outcome, or, for
  // Done, while it says pending for a job that printed (its outcome's save failed). A failure is
  // only logged, and the entry stays.
  // A Done report's entry goes only once the printed record is on disk. That flush is not
  // waited for here (the session reads on): the entries of the Done reports delivered until it
  // begins are removed after it together, by a task of their own, and those delivered while it
  // runs wait for the next one.
  boost::asio::awaitable<void> remove_reported_job(domain::JobReport report);

  // Waits, up to `deadline`, until the removals still waiting on a flush are done; false when the
  // deadline came first. A pass ends with this: the next pass's replay would report those jobs
  // again.
  boost::asio::awaitable<bool> settle_until(std::chrono::steady_clock::time_point deadline,
                                            std::shared_ptr<runtime::TimeSource> time);

 private:
  struct Waiting;
  static boost::asio::awaitable<void> remove_after_flush(std::shared_ptr<Waiting> waiting,
                                                         std::shared_ptr<QueueDisk> queue,
                                                         std::shared_ptr<HistoryDisk> history,
                                                         std::shared_ptr<InFlightPrints> in_flight);

  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<HistoryDisk> history_;
  std::shared_ptr<InFlightPrints> in_flight_;
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace ovra::application
