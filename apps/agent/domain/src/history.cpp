/*
 * Turns a finished job into a history entry and converts entries and outcomes to and from JSON.
 * Entries are written and read back through the same record description. Outcome names come from
 * the single EnumNames table in both directions, so the name functions, the JSON form and the
 * reader agree on every spelling.
 */
#include "ovra/domain/history.hpp"

#include <utility>

#include "ovra/domain/job_json.hpp"

namespace ovra::domain {

namespace json {

const RecordDesc& RecordOf<HistoryEntry>::desc() {
  // The error code and message are dropped from the written object when null, so an entry made by
  // new_history_entry carries neither.
  static const RecordDesc desc{"struct HistoryEntry",
                               {
                                   required("job_id", &HistoryEntry::job_id),
                                   optional("title", &HistoryEntry::title),
                                   required("printer", &HistoryEntry::printer),
                                   required("format", &HistoryEntry::format),
                                   required("copies", &HistoryEntry::copies),
                                   required("outcome", &HistoryEntry::outcome),
                                   omit_null(optional("error_code", &HistoryEntry::error_code)),
                                   omit_null(optional("message", &HistoryEntry::message)),
                                   required("attempts", &HistoryEntry::attempts),
                                   required("received_at", &HistoryEntry::received_at),
                                   required("finished_at", &HistoryEntry::finished_at),
                               }};
  return desc;
}

}  // namespace json

std::string_view history_outcome_name(HistoryOutcome outcome) {
  // Indexes the name table by the enumerator's numeric value, so the table must list names in
  // enumerator order. The outcome must be one of the table's enumerators.
  return json::EnumNames<HistoryOutcome>::names[static_cast<std::size_t>(outcome)];
}

std::optional<HistoryOutcome> history_outcome_from_name(std::string_view name) {
  const auto& names = json::EnumNames<HistoryOutcome>::names;
  // Linear search, the inverse of history_outcome_name: the matching index is cast back to the
  // enum. An unknown name, including an empty one, gives nullopt.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return static_cast<HistoryOutcome>(k);
  }
  return std::nullopt;
}

HistoryEntry new_history_entry(const Job& job, HistoryOutcome outcome, std::uint32_t attempts,
                               const std::string& received_at, std::string finished_at) {
  // Both error fields start empty, and the job's printer system name becomes the entry's printer.
  // The caller sets error details afterwards if needed.
  return HistoryEntry{job.id,
                      job.title,
                      job.printer_system_name,
                      job.format,
                      job.copies,
                      outcome,
                      std::nullopt,
                      std::nullopt,
                      attempts,
                      received_at,
                      std::move(finished_at)};
}

std::string history_entry_line(const HistoryEntry& e) { return json::to_text(e); }

nlohmann::json history_outcome_to_json(HistoryOutcome outcome) {
  return std::string(history_outcome_name(outcome));
}

nlohmann::json history_entry_to_json(const HistoryEntry& e) { return json::to_value(e); }

std::expected<HistoryEntry, JsonError> read_history_entry(std::string_view text) {
  return json::read_text<HistoryEntry>(text);
}

}  // namespace ovra::domain
