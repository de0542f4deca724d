#pragma once

// `update-apply`: the helper process the updater starts from the staged program.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/service_control.hpp"

namespace ovra::presentation {

struct UpdateApplySettings {
  infrastructure::SystemctlSettings systemctl;
  // Runs systemctl.
  std::shared_ptr<infrastructure::CommandRunner> runner;
  infrastructure::ApplyHooks hooks;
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
