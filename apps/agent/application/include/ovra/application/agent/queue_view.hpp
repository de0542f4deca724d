#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/stores/disk_store.hpp"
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

// The queue view of the pipe's queue.list and the updater's idle check. Belongs to the io thread.
class QueueSnapshot {
 public:
  QueueSnapshot(std::shared_ptr<QueueDisk> queue, std::shared_ptr<JobTracker> tracker);

  // One view per stored entry, in the store's order; a failing listing gives an empty view.
  boost::asio::awaitable<std::vector<QueueEntryView>> queue_view() const;

 private:
  std::shared_ptr<QueueDisk> queue_;
  std::shared_ptr<JobTracker> tracker_;
};

}  // namespace ovra::application
