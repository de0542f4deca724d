#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ovra/application/ports/queue_store.hpp"

namespace ovra::application::testing {

// The queue in memory, with switches that make each operation fail. Thread-safe.
class FakeQueueStore final : public QueueStore {
 public:
  [[nodiscard]] std::expected<std::optional<domain::QueuedJob>, domain::IoError> insert(
      const domain::Job& job, std::string received_at) override;
  // `insert` for each, then one flush of the folder (counted), which fails while `fail_flush`.
  [[nodiscard]] InsertedAll insert_all(std::span<const NewEntry> entries) override;
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::QueuedJob& entry) override;
  [[nodiscard]] std::expected<void, domain::IoError> remove(std::string_view job_id) override;
  bool contains(std::string_view job_id) override;
  [[nodiscard]] std::expected<std::optional<domain::QueuedJob>, domain::IoError> get(
      std::string_view job_id) override;
  [[nodiscard]] std::expected<std::vector<domain::QueuedJob>, domain::IoError> list() override;

  // Test side.
  void put(domain::QueuedJob entry);
  std::optional<domain::QueuedJob> entry(const std::string& job_id) const;
  std::size_t size() const;
  std::size_t save_count() const;
  std::size_t flush_count() const;

  std::atomic<bool> fail_insert{false};
  std::atomic<bool> fail_flush{false};
  std::atomic<bool> fail_save{false};
  std::atomic<bool> fail_remove{false};
  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_list{false};
  // Called at the start of every save, outside the store's lock; set before the store is used.
  std::function<void(const domain::QueuedJob&)> on_save;
  // Called at the start of every remove, outside the store's lock; set before the store is used.
  std::function<void(std::string_view)> on_remove;
  // Called once every list has read the entries, outside the store's lock; set before the store
  // is used.
  std::function<void()> on_listed;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, domain::QueuedJob, std::less<>> entries_;
  std::size_t saves_ = 0;
  std::size_t flushes_ = 0;
};

}  // namespace ovra::application::testing
