#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "ovra/application/ports/pause_store.hpp"

namespace ovra::application::testing {

class FakePauseStore final : public PauseStore {
 public:
  std::optional<domain::Pause> load() override {
    if (on_load) on_load();
    std::lock_guard lock(mutex_);
    return stored_;
  }
  [[nodiscard]] std::expected<void, domain::IoError> save(const domain::Pause& pause) override {
    if (on_save) on_save(pause);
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
  // Called at the start of every save, outside the store's lock; set before the store is used.
  std::function<void(const domain::Pause&)> on_save;
  // Called at the start of every load, the same way.
  std::function<void()> on_load;

 private:
  mutable std::mutex mutex_;
  std::optional<domain::Pause> stored_;
};

}  // namespace ovra::application::testing
