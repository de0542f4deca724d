#pragma once

#include <expected>
#include <optional>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/pause.hpp"

namespace ovra::application {

// Keeps the current pause across restarts. Called only under the control state's pause lock.
class PauseStore {
 public:
  virtual ~PauseStore() = default;

  // The saved pause; none when nothing readable is saved.
  virtual std::optional<domain::Pause> load() = 0;

  [[nodiscard]] virtual std::expected<void, domain::IoError> save(const domain::Pause& pause) = 0;

  // Forgets the saved pause; failures are ignored.
  virtual void clear() = 0;
};

}  // namespace ovra::application
