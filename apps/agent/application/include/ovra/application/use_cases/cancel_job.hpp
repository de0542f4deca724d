#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/job_tracker.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/domain/history.hpp"

namespace ovra::application {

enum class CancelOutcome : std::uint8_t { Discarded, AlreadyPrinting, NotPending };

struct CancelJob {
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<JobTracker> tracker;
  std::shared_ptr<HistoryRecorder> recorder;
  // Prints that outlived an earlier pass count as printing too. Null: none.
  std::shared_ptr<InFlightPrints> in_flight;
};

// Removes a job that is still pending (also one waiting between attempts) and records it with
// `outcome` (canceled or discarded). A job that is printing is left alone. Synchronous.
CancelOutcome cancel_job(const CancelJob& context, std::string_view job_id,
                         domain::HistoryOutcome outcome);

void log_cancel_outcome(std::string_view job_id, CancelOutcome outcome);

}  // namespace ovra::application
