#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/queue_store.hpp"

namespace ovra::infrastructure {

// The job id as a file name: ASCII letters, digits and "-" stay, every other character (Unicode
// scalar value) becomes one "_".
std::string sanitize_file_name(std::string_view id);

// <folder>/<sanitized id>.json
std::filesystem::path queue_file_path(const std::filesystem::path& folder, std::string_view job_id);

// One JSON file per queued job in the queue folder. No cache, no lock: every call goes to disk.
class FileQueueStore final : public application::QueueStore {
 public:
  explicit FileQueueStore(std::filesystem::path folder);

  [[nodiscard]] std::expected<std::optional<domain::QueuedJob>, domain::IoError> insert(
      const domain::Job& job, std::string received_at) override;
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::QueuedJob& entry) override;
  [[nodiscard]] std::expected<void, domain::IoError> remove(std::string_view job_id) override;
  bool contains(std::string_view job_id) override;
  [[nodiscard]] std::expected<std::optional<domain::QueuedJob>, domain::IoError> get(
      std::string_view job_id) override;
  [[nodiscard]] std::expected<std::vector<domain::QueuedJob>, domain::IoError> list() override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Number of entries `list` finds in the folder (finished ones included); 0 when it fails.
std::size_t queue_pending_count(const std::filesystem::path& folder);

}  // namespace ovra::infrastructure
