#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/history_store.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

struct HistoryRecorder {
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<Control> control;
  std::shared_ptr<Clock> clock;
};

// Appends the entry to the history and publishes it as `event`; a failed append is only logged.
void record_history(const HistoryRecorder& recorder, domain::HistoryEntry entry,
                    std::string_view event);

// History line and job.done / job.failed of a job the worker finished.
void record_result(const HistoryRecorder& recorder, const domain::QueuedJob& entry,
                   const domain::Outcome& outcome);

domain::HistoryEntry set_history_error(domain::HistoryEntry entry, std::string code,
                                       std::string message);

}  // namespace ovra::application
