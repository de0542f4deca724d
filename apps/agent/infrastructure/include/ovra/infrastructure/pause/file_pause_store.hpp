#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "ovra/application/ports/pause_store.hpp"

namespace ovra::infrastructure {

// <data folder>/pause.json
std::filesystem::path pause_file_path(const std::filesystem::path& folder);

// The pause kept in pause.json. No lock: the control state calls it under its own.
class FilePauseStore final : public application::PauseStore {
 public:
  explicit FilePauseStore(std::filesystem::path path);

  std::optional<domain::Pause> load() override;
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::Pause& pause) override;
  void clear() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ovra::infrastructure
