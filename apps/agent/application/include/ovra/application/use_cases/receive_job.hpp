#pragma once

#include <memory>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

struct ReceiveJob {
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<Control> control;
  std::shared_ptr<Clock> clock;
};

// Stores a newly acknowledged job and hands it to the worker; a job already held is ignored,
// one that cannot be stored is handed on all the same. Never waits.
void receive_job(const ReceiveJob& context, domain::Job job, JobSender& jobs);

}  // namespace ovra::application
