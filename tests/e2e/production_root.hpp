#pragma once

// The composition root's pieces as the production entry makes them, for tests that run the agent
// in process.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/composition.hpp"
#include "agent/root.hpp"
#include "ovra/runtime/runtime.hpp"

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

// One pass's agent as the run loop builds it: on `rt`'s io thread, which must be running.
inline std::expected<presentation::RuntimeContext, std::string> build_pass(
    agent::Composition& composition, runtime::Runtime& rt, infrastructure::LoadedConfig loaded,
    runtime::CancelToken shutdown = {}) {
  auto built = boost::asio::co_spawn(
      rt.executor(), composition.build_agent(std::move(loaded), std::move(shutdown)),
      boost::asio::use_future);
  return built.get();
}

}  // namespace ovra::testing
