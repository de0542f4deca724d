#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ovra::application {

// Which job is printing and which pending jobs were canceled: the worker, cancel_job and the
// queue view agree through it. cancel_job holds `mutex_` across its store read and removal.
class JobTracker {
 public:
  // False (and the id forgotten) when the job was canceled while pending; otherwise the job
  // becomes current.
  bool begin_job(const std::string& job_id);
  void finish_current_job();
  std::optional<std::string> current_job_id() const;

  // For cancel_job, which holds the lock across its store read and removal.
  using Lock = std::unique_lock<std::mutex>;
  Lock lock() const { return Lock(mutex_); }
  const std::optional<std::string>& current_id(const Lock&) const { return current_id_; }
  void add_canceled(const Lock&, std::string job_id) { canceled_ids_.insert(std::move(job_id)); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_id_;
  std::set<std::string> canceled_ids_;
};

}  // namespace ovra::application
