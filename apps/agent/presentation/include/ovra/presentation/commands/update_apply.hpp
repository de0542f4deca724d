#pragma once

// `update-apply`: the helper process the updater starts from the staged program.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ovra/application/ports/clock.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/service_control.hpp"

namespace ovra::presentation {

// What the helper reaches, every part from the composition root.
struct UpdateApplySettings {
  // Stops and starts the agent's service.
  std::shared_ptr<infrastructure::ServiceControl> service;
  // The health wait's clock and pause.
  infrastructure::ApplyHooks hooks;
  // Stamps last-update.json.
  std::shared_ptr<application::Clock> clock;
  // The version of this program, recorded as where the update came from.
  std::string from_version;
};

// Applies, records the outcome in last-update.json, and fails with "atualização revertida: …"
// when the update was rolled back.
std::expected<void, std::string> update_apply_command(const infrastructure::ApplyArgs& args,
                                                      const UpdateApplySettings& settings);

// The handler the composition root gives the command line.
std::function<std::expected<void, std::string>(infrastructure::ApplyArgs)> update_apply_handler(
    UpdateApplySettings settings);

}  // namespace ovra::presentation
