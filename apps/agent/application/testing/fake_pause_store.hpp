#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "ovra/application/ports/pause_store.hpp"

namespace ovra::application::testing {

class FakePauseStore final : public PauseStore {
 public:
  std::optional<domain::Pause> load() override {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::Pause& pause) override {
    std::lock_guard lock(mutex_);
    if (fail_save) {
      return std::unexpected(
          domain::IoError::make(domain::IoErrorKind::StorageFull, "disco cheio simulado"));
    }
    stored_ = pause;
    return {};
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    stored_.reset();
  }

  std::optional<domain::Pause> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  void set_stored(std::optional<domain::Pause> pause) {
    std::lock_guard lock(mutex_);
    stored_ = pause;
  }

  std::atomic<bool> fail_save{false};

 private:
  mutable std::mutex mutex_;
  std::optional<domain::Pause> stored_;
};

}  // namespace ovra::application::testing
