#include "ovra/application/agent/queue_view.hpp"

#include <variant>

namespace ovra::application {

std::string_view queue_entry_state_wire(QueueEntryState state) {
  switch (state) {
    case QueueEntryState::Printing: return "printing";
    case QueueEntryState::Waiting: return "waiting";
    case QueueEntryState::Retrying: return "retrying";
    case QueueEntryState::Undelivered: return "undelivered";
  }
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
    if (current && *current == entry.job.id) {
      view.state = QueueEntryState::Printing;
    } else if (entry.outcome) {
      view.state = QueueEntryState::Undelivered;
    } else {
      view.state = entry.attempts == 0 ? QueueEntryState::Waiting : QueueEntryState::Retrying;
    }
    if (entry.outcome) {
      if (const auto* failed = std::get_if<domain::OutcomeFailed>(&*entry.outcome)) {
        view.last_error = failed->error.to_string();
      }
    }
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<QueueEntryView> queue_view(const QueueSnapshot& snapshot) {
  auto current = snapshot.tracker->current_job_id();
  auto entries = snapshot.queue->list();
  if (!entries) return {};
  return queue_entry_views(*entries, current);
}

}  // namespace ovra::application
