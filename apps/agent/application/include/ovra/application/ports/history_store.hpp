#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ovra/domain/history.hpp"
#include "ovra/domain/io_error.hpp"

namespace ovra::application {

// The history of finished jobs, oldest first on disk. Calls are serialised within the process.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  [[nodiscard]] virtual std::expected<void, domain::IoError> append(
      const domain::HistoryEntry& entry) = 0;

  // Newest first, only `outcome` when given, at most `limit` entries.
  [[nodiscard]] virtual std::expected<std::vector<domain::HistoryEntry>, domain::IoError> list(
      std::size_t limit, std::optional<domain::HistoryOutcome> outcome) = 0;

  // The newest entry of the job, or none.
  [[nodiscard]] virtual std::expected<std::optional<domain::HistoryEntry>, domain::IoError> find(
      std::string_view job_id) = 0;

  // Whether the job was ever recorded as printed; this outlives the trimming of the history,
  // which keeps only the recent entries.
  [[nodiscard]] virtual std::expected<bool, domain::IoError> printed(std::string_view job_id) = 0;

  // Makes every job recorded as printed so far survive a power loss. A printed job's queue
  // entry goes only after this: until then the entry is what keeps it from printing again.
  [[nodiscard]] virtual std::expected<void, domain::IoError> sync_printed() = 0;
};

}  // namespace ovra::application
