#pragma once

// A job that has left the pipeline, as one line of the history file and as an event payload.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/job.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::domain {

enum class HistoryOutcome : std::uint8_t { Done, Failed, Canceled, Discarded };

std::string_view history_outcome_name(HistoryOutcome outcome);  // "done", ...
std::optional<HistoryOutcome> history_outcome_from_name(std::string_view name);

struct HistoryEntry {
  std::string job_id;
  std::optional<std::string> title;
  std::string printer;
  JobFormat format = JobFormat::Zpl;
  std::uint32_t copies = 1;
  HistoryOutcome outcome = HistoryOutcome::Done;
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::uint32_t attempts = 0;
  std::string received_at;
  std::string finished_at;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

HistoryEntry new_history_entry(const Job& job, HistoryOutcome outcome, std::uint32_t attempts,
                               const std::string& received_at, std::string finished_at);

// One line of JSON in field order, without a line end.
std::string history_entry_line(const HistoryEntry& entry);
nlohmann::json history_entry_to_json(const HistoryEntry& entry);
nlohmann::json history_outcome_to_json(HistoryOutcome outcome);
[[nodiscard]] std::expected<HistoryEntry, JsonError> read_history_entry(std::string_view text);

namespace json {
template <>
struct EnumNames<HistoryOutcome> {
  static constexpr std::array<std::string_view, 4> names{"done", "failed", "canceled", "discarded"};
};
template <>
struct RecordOf<HistoryEntry> {
  static const RecordDesc& desc();
};
}  // namespace json

}  // namespace ovra::domain
