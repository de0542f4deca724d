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

inline std::expected<infrastructure::LoadedConfig, infrastructure::ConfigError> load_config(
    const std::optional<std::filesystem::path>& path) {
  return infrastructure::config_load(path,
                                     agent::config_load_context(agent::production_deployment()));
}

}  // namespace ovra::testing
