#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "ovra/application/ports/history_store.hpp"
#include "ovra/domain/history.hpp"

namespace ovra::application::testing {

// The history in memory, oldest first, with a switch that makes appends fail. Thread-safe.
class FakeHistoryStore final : public HistoryStore {
 public:
  [[nodiscard]] std::expected<void, domain::IoError> append(
      const domain::HistoryEntry& entry) override;
  [[nodiscard]] std::expected<std::vector<domain::HistoryEntry>, domain::IoError> list(
      std::size_t limit, std::optional<domain::HistoryOutcome> outcome) override;
  [[nodiscard]] std::expected<std::optional<domain::HistoryEntry>, domain::IoError> find(
      std::string_view job_id) override;
  [[nodiscard]] std::expected<bool, domain::IoError> printed(std::string_view job_id) override;
  // Counted; fails while `fail_sync`.
  [[nodiscard]] std::expected<void, domain::IoError> sync_printed() override;

  // Test side: every appended entry, oldest first.
  std::vector<domain::HistoryEntry> entries() const;
  std::size_t sync_count() const;

  std::atomic<bool> fail_sync{false};
  // Called at the start of every sync_printed, outside the store's lock; set before the store is
  // used.
  std::function<void()> on_sync;

  std::atomic<bool> fail_append{false};
  // Makes find and printed fail, as an unreadable history would.
  std::atomic<bool> fail_read{false};
  // Called at the start of every append, outside the store's lock; set before the store is used.
  std::function<void(const domain::HistoryEntry&)> on_append;

 private:
  mutable std::mutex mutex_;
  std::vector<domain::HistoryEntry> entries_;
  std::size_t syncs_ = 0;
};

}  // namespace ovra::application::testing
