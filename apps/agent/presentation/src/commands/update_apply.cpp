#include "ovra/presentation/commands/update_apply.hpp"

#include <utility>

#include "ovra/build_info.hpp"

namespace ovra::presentation {

UpdateApplySettings default_update_apply_settings() {
  UpdateApplySettings settings;
  settings.systemctl.systemctl = infrastructure::compiled_update_tools().systemctl;
  settings.runner = std::make_shared<infrastructure::SystemCommandRunner>();
  settings.from_version = std::string(build::kVersion);
  return settings;
}

std::expected<void, std::string> update_apply_command(const infrastructure::ApplyArgs& args,
                                                      const UpdateApplySettings& settings) {
  infrastructure::SystemCommandRunner system_runner;
  infrastructure::CommandRunner& runner =
      settings.runner ? *settings.runner
                      : static_cast<infrastructure::CommandRunner&>(system_runner);
  infrastructure::SystemctlServiceControl service(settings.systemctl, runner);
  const auto outcome = infrastructure::apply_update(args, service, settings.hooks);
  infrastructure::write_last_update(args.data_dir, settings.from_version, args.version, outcome);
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
