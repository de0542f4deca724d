#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ovra/application/ports/history_store.hpp"
#include "ovra/domain/history.hpp"

namespace ovra::infrastructure {

// More than this many entries after an append trims the file to the last kHistoryKeep.
inline constexpr std::size_t kHistoryTrimAbove = 600;
inline constexpr std::size_t kHistoryKeep = 500;

// history.jsonl: one entry per line, oldest first. One lock serialises the store's calls.
class FileHistoryStore final : public application::HistoryStore {
 public:
  // Removes the temporary files a crash left beside `path` (".history.jsonl.{hex}.tmp"): make one
  // store per file, before any writing starts. `temp_nonce` names the temporary files of this
  // store (tests); empty, a fresh one is drawn from the clock and the process id.
  explicit FileHistoryStore(std::filesystem::path path,
                            std::function<std::uint64_t()> temp_nonce = {});

  [[nodiscard]] std::expected<void, domain::IoError> append(
      const domain::HistoryEntry& entry) override;
  [[nodiscard]] std::expected<std::vector<domain::HistoryEntry>, domain::IoError> list(
      std::size_t limit, std::optional<domain::HistoryOutcome> outcome) override;
  [[nodiscard]] std::expected<std::optional<domain::HistoryEntry>, domain::IoError> find(
      std::string_view job_id) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::function<std::uint64_t()> temp_nonce_;
  std::mutex lock_;
};

// Creates the data folder (with its parents) and returns the store over its history.jsonl.
[[nodiscard]] std::expected<std::shared_ptr<FileHistoryStore>, domain::IoError> history_store_new(
    const std::filesystem::path& data_dir);

// Every readable entry in file order; a missing file is empty. A line that is not UTF-8, or a
// failing read, ends the reading with what was read so far.
[[nodiscard]] std::expected<std::vector<domain::HistoryEntry>, domain::IoError> read_history(
    const std::filesystem::path& path);

// Newest first: keeps the entries of `outcome` (all when none), at most `limit` of them.
std::vector<domain::HistoryEntry> filter_history(std::vector<domain::HistoryEntry> newest_first,
                                                 std::size_t limit,
                                                 std::optional<domain::HistoryOutcome> outcome);

}  // namespace ovra::infrastructure
