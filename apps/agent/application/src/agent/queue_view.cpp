/*
 * Turns stored queue entries into display rows. QueueSnapshot reads the tracker's current job id
 * and lists the store through the queue disk runner. It then passes both to queue_entry_views,
 * which derives each row's state and last error. queue_entry_state_wire gives each state its wire
 * string.
 */
#include "ovra/application/agent/queue_view.hpp"

#include <utility>
#include <variant>

#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"

namespace ovra::application {

std::string_view queue_entry_state_wire(QueueEntryState state) {
  switch (state) {
    case QueueEntryState::Printing:
      return "printing";
    case QueueEntryState::Waiting:
      return "waiting";
    case QueueEntryState::Retrying:
      return "retrying";
    case QueueEntryState::Undelivered:
      return "undelivered";
  }
  // Reached only for a value outside the four listed enumerators.
  return "waiting";
}

std::vector<QueueEntryView> queue_entry_views(const std::vector<domain::QueuedJob>& entries,
                                              const std::optional<std::string>& current) {
  std::vector<QueueEntryView> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    QueueEntryView view;
    view.job_id = entry.job.id;
    view.title = entry.job.title;
    view.printer = entry.job.printer_system_name;
    view.format = entry.job.format;
    view.copies = entry.job.copies;
    view.attempts = entry.attempts;
    view.received_at = entry.received_at;
    // The job being printed wins over any recorded outcome; e.g. a current job with attempts 2 and
    // a failed outcome still shows as printing.
    if (current && *current == entry.job.id) {
      view.state = QueueEntryState::Printing;
    } else if (entry.outcome) {
      view.state = QueueEntryState::Undelivered;
    } else {
      // Without an outcome, attempts 0 means never tried (waiting), and 1 or more means retrying.
      view.state = entry.attempts == 0 ? QueueEntryState::Waiting : QueueEntryState::Retrying;
    }
    if (entry.outcome) {
      // Only a failed outcome carries error text; other outcome kinds leave last_error unset.
      if (const auto* failed = std::get_if<domain::OutcomeFailed>(&*entry.outcome)) {
        view.last_error = failed->error.to_string();
      }
    }
    out.push_back(std::move(view));
  }
  return out;
}

QueueSnapshot::QueueSnapshot(std::shared_ptr<QueueDisk> queue, std::shared_ptr<JobTracker> tracker)
    : queue_(require(std::move(queue), "QueueSnapshot: queue")),
      tracker_(require(std::move(tracker), "QueueSnapshot: tracker")) {}

boost::asio::awaitable<std::vector<QueueEntryView>> QueueSnapshot::queue_view() const {
  // Read before the listing is awaited, so it reflects the tracker at call time.
  auto current = tracker_->current_job_id();
  auto list = queue_->run([](QueueStore& store) { return store.list(); });
  auto entries = co_await std::move(list);
  // A failed listing yields an empty view rather than an error.
  if (!entries) co_return std::vector<QueueEntryView>{};
  co_return queue_entry_views(*entries, current);
}

}  // namespace ovra::application
