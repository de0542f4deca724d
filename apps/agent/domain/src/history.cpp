#include "ovra/domain/history.hpp"

#include <utility>

#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_write.hpp"

namespace ovra::domain {

namespace json {

const RecordDesc& RecordOf<HistoryEntry>::desc() {
  static const RecordDesc desc{"struct HistoryEntry",
                               {
                                   required("job_id", &HistoryEntry::job_id),
                                   optional("title", &HistoryEntry::title),
                                   required("printer", &HistoryEntry::printer),
                                   required("format", &HistoryEntry::format),
                                   required("copies", &HistoryEntry::copies),
                                   required("outcome", &HistoryEntry::outcome),
                                   optional("error_code", &HistoryEntry::error_code),
                                   optional("message", &HistoryEntry::message),
                                   required("attempts", &HistoryEntry::attempts),
                                   required("received_at", &HistoryEntry::received_at),
                                   required("finished_at", &HistoryEntry::finished_at),
                               }};
  return desc;
}

}  // namespace json

std::string_view history_outcome_name(HistoryOutcome outcome) {
  return json::EnumNames<HistoryOutcome>::names[static_cast<std::size_t>(outcome)];
}

std::optional<HistoryOutcome> history_outcome_from_name(std::string_view name) {
  const auto& names = json::EnumNames<HistoryOutcome>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return static_cast<HistoryOutcome>(k);
  }
  return std::nullopt;
}

HistoryEntry new_history_entry(const Job& job, HistoryOutcome outcome, std::uint32_t attempts,
                               const std::string& received_at, std::string finished_at) {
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

std::string history_entry_line(const HistoryEntry& e) {
  std::string out = "{\"job_id\":";
  json::append_quoted(out, e.job_id);
  out += ",\"title\":";
  if (e.title) {
    json::append_quoted(out, *e.title);
  } else {
    out += "null";
  }
  out += ",\"printer\":";
  json::append_quoted(out, e.printer);
  out += ",\"format\":";
  json::append_quoted(out, job_format_wire(e.format));
  out += ",\"copies\":" + std::to_string(e.copies);
  out += ",\"outcome\":";
  json::append_quoted(out, history_outcome_name(e.outcome));
  if (e.error_code) {
    out += ",\"error_code\":";
    json::append_quoted(out, *e.error_code);
  }
  if (e.message) {
    out += ",\"message\":";
    json::append_quoted(out, *e.message);
  }
  out += ",\"attempts\":" + std::to_string(e.attempts);
  out += ",\"received_at\":";
  json::append_quoted(out, e.received_at);
  out += ",\"finished_at\":";
  json::append_quoted(out, e.finished_at);
  out += '}';
  return out;
}

nlohmann::json history_outcome_to_json(HistoryOutcome outcome) {
  return std::string(history_outcome_name(outcome));
}

nlohmann::json history_entry_to_json(const HistoryEntry& e) {
  nlohmann::json out = nlohmann::json::object();
  out["job_id"] = e.job_id;
  out["title"] = e.title ? nlohmann::json(*e.title) : nlohmann::json(nullptr);
  out["printer"] = e.printer;
  out["format"] = job_format_to_json(e.format);
  out["copies"] = e.copies;
  out["outcome"] = history_outcome_to_json(e.outcome);
  if (e.error_code) out["error_code"] = *e.error_code;
  if (e.message) out["message"] = *e.message;
  out["attempts"] = e.attempts;
  out["received_at"] = e.received_at;
  out["finished_at"] = e.finished_at;
  return out;
}

std::expected<HistoryEntry, JsonError> read_history_entry(std::string_view text) {
  return json::read_text<HistoryEntry>(text);
}

}  // namespace ovra::domain
