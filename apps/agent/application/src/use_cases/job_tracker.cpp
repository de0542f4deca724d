/*
 * Guards, under one mutex, the id of the job now printing and the set of ids canceled before they
 * began.
 */
#include "ovra/application/use_cases/job_tracker.hpp"

namespace ovra::application {

bool JobTracker::begin_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  // A canceled id is consumed by the `begin_job` it refuses, so a later queueing of the same id
  // can start.
  if (canceled_ids_.erase(job_id) > 0) return false;
  current_id_ = job_id;
  return true;
}

void JobTracker::finish_current_job() {
  std::lock_guard lock(mutex_);
  current_id_.reset();
}

std::optional<std::string> JobTracker::current_job_id() const {
  std::lock_guard lock(mutex_);
  return current_id_;
}

void JobTracker::add_canceled(std::string job_id) {
  std::lock_guard lock(mutex_);
  canceled_ids_.insert(std::move(job_id));
}

}  // namespace ovra::application
