/*
 * Applies an update, records its outcome with the current time and both versions, and fails only
 * when the update was rolled back. update_apply_handler captures the settings by value for later
 * calls.
 */
#include "ovra/presentation/commands/update_apply.hpp"

#include <utility>

namespace ovra::presentation {

std::expected<void, std::string> update_apply_command(const infrastructure::ApplyArgs& args,
                                                      const UpdateApplySettings& settings) {
  const auto outcome = infrastructure::apply_update(args, *settings.service, settings.hooks);
  // Written before the rollback check, so rolled-back attempts are recorded too.
  infrastructure::write_last_update(args.data_dir, settings.clock->now_rfc3339(),
                                    settings.from_version, args.version, outcome);
  if (outcome.rolled_back) return std::unexpected("atualização revertida: " + *outcome.rolled_back);
  return {};
}

std::function<std::expected<void, std::string>(infrastructure::ApplyArgs)> update_apply_handler(
    UpdateApplySettings settings) {
  return [settings = std::move(settings)](infrastructure::ApplyArgs args) {
    return update_apply_command(args, settings);
  };
}

}  // namespace ovra::presentation
