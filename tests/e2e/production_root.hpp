#pragma once

// The composition root's pieces as the production entry makes them, for tests that run the agent
// in process.

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/root.hpp"

namespace ovra::testing {

inline agent::CompositionSettings production_composition_settings() {
  return agent::composition_settings(agent::production_deployment(), agent::system_platform(),
                                     std::make_shared<infrastructure::printer::SpoolerAttempts>());
}

// The run loop's reload and log level as the production root makes them.
inline presentation::RunLoopHooks production_run_loop_hooks() {
  return agent::run_loop_hooks(agent::production_deployment(), agent::system_platform());
}

inline std::expected<infrastructure::LoadedConfig, infrastructure::ConfigError> load_config(
    const std::optional<std::filesystem::path>& path) {
  return infrastructure::config_load(
      path, agent::config_load_context(agent::production_deployment(), agent::system_platform()));
}

}  // namespace ovra::testing
