#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/queue_store.hpp"

namespace ovra::infrastructure {

// The name of a job's entry file, without ".json": the id itself when it is made of ASCII letters,
// digits and "-" only (and is not empty or very long), else "~" and the SHA-256 of the id in hex.
// Two ids never share a name, and no name of either kind is one the earlier naming gave another
// id (that naming never wrote "~").
std::string entry_file_name(std::string_view id);

// The earlier naming, still looked up for entries it stored: ASCII letters, digits and "-" stay,
// every other character (Unicode scalar value) becomes one "_". Ids that differ only there, "a.b"
// and "a_b", share a name.
std::string sanitize_file_name(std::string_view id);

// <folder>/<entry_file_name>.json: where a new entry of the job goes.
std::filesystem::path queue_file_path(const std::filesystem::path& folder, std::string_view job_id);

// The flush of the queue folder after new entries took their names.
using FolderFlush =
    std::function<std::expected<void, domain::IoError>(const std::filesystem::path&)>;

// One JSON file per queued job in the queue folder. No cache, no lock: every call goes to disk.
// An entry stored under the earlier name of its id stays there until it is removed.
class FileQueueStore final : public application::QueueStore {
 public:
  // Removes the temporary files a crash left in `folder` (".{entry}.{hex}.tmp"): make one store
  // per folder, before any writing starts. `temp_nonce` names the temporary files of this store
  // (tests); empty, a fresh one is drawn from the clock and the process id. `flush_folder`
  // replaces the fsync of the folder after inserts (tests).
  explicit FileQueueStore(std::filesystem::path folder,
                          std::function<std::uint64_t()> temp_nonce = {},
                          FolderFlush flush_folder = {});

  // One entry: `insert_all` of one job, its flush error counting as the insert's.
  [[nodiscard]] application::Inserted insert(const domain::Job& job,
                                             std::string received_at) override;
  [[nodiscard]] application::InsertedAll insert_all(
      std::span<const application::NewEntry> entries) override;
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::QueuedJob& entry) override;
  [[nodiscard]] std::expected<void, domain::IoError> remove(std::string_view job_id) override;
  bool contains(std::string_view job_id) override;
  [[nodiscard]] std::expected<std::optional<domain::QueuedJob>, domain::IoError> get(
      std::string_view job_id) override;
  [[nodiscard]] std::expected<std::vector<domain::QueuedJob>, domain::IoError> list() override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::function<std::uint64_t()> temp_nonce_;
  FolderFlush flush_folder_;
};

// Number of entries `list` finds in the folder (finished ones included); 0 when it fails.
// The number of entries in the queue folder; leaves every file as it is, so it may run beside the
// agent's own store.
std::size_t queue_pending_count(const std::filesystem::path& folder);

// What `list` gives, without making a store: the temporary files of a save still under way
// beside it stay where they are.
[[nodiscard]] std::expected<std::vector<domain::QueuedJob>, domain::IoError> list_queue(
    const std::filesystem::path& folder);

}  // namespace ovra::infrastructure
