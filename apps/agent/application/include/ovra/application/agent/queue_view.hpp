#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/job_tracker.hpp"
#include "ovra/domain/job.hpp"

namespace ovra::application {

enum class QueueEntryState : std::uint8_t { Printing, Waiting, Retrying, Undelivered };

std::string_view queue_entry_state_wire(QueueEntryState state);

struct QueueEntryView {
  std::string job_id;
  std::optional<std::string> title;
  std::string printer;
  domain::JobFormat format = domain::JobFormat::Zpl;
  std::uint32_t copies = 1;
  std::uint32_t attempts = 0;
  std::string received_at;
  QueueEntryState state = QueueEntryState::Waiting;
  std::optional<std::string> last_error;

  friend bool operator==(const QueueEntryView&, const QueueEntryView&) = default;
};

// One view per entry, in the given order; `current` is the job being printed.
std::vector<QueueEntryView> queue_entry_views(const std::vector<domain::QueuedJob>& entries,
                                              const std::optional<std::string>& current);

// What the queue view reads: the store and the tracker.
struct QueueSnapshot {
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<JobTracker> tracker;
};

// A failing store listing gives an empty view.
std::vector<QueueEntryView> queue_view(const QueueSnapshot& snapshot);

}  // namespace ovra::application
