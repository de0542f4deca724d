#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ovra/application/agent/async_mutex.hpp"

namespace ovra::application {

// Which job is printing and which pending jobs were canceled: the worker, cancel_job and the
// queue view agree through it. cancel_job holds `serial()` across its store read and removal,
// and the worker takes it to begin a job, so a job cannot begin between the two.
class JobTracker {
 public:
  // The io thread's lock over begin_job and cancel_job's store calls.
  [[nodiscard]] boost::asio::awaitable<AsyncMutex::Guard> serial() { return serial_.lock(); }

  // Under serial(). False (and the id forgotten) when the job was canceled while pending;
  // otherwise the job becomes current.
  bool begin_job(const std::string& job_id);
  void finish_current_job();
  std::optional<std::string> current_job_id() const;

  // Under serial(), for cancel_job.
  void add_canceled(std::string job_id);

 private:
  AsyncMutex serial_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_id_;
  std::set<std::string> canceled_ids_;
};

}  // namespace ovra::application
