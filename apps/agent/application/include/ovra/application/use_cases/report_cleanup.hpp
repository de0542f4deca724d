#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ovra/application/stores/disk_store.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

// The transport's last step for a delivered report: a finished entry leaves the queue only here.
class ReportCleanup {
 public:
  explicit ReportCleanup(std::shared_ptr<QueueDisk> queue);

  // Removes the entry of a delivered Done, Failed or Canceled report; an Ack removes nothing.
  // A Done or Failed report removes the entry only while it still holds that outcome.
  // A failure is only logged.
  boost::asio::awaitable<void> remove_reported_job(domain::JobReport report);

 private:
  std::shared_ptr<QueueDisk> queue_;
};

}  // namespace ovra::application
