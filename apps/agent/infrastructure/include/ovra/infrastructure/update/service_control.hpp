#pragma once

// Stopping and starting the agent's own service for the update-apply helper, each time waiting
// until the service manager reports the state asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::infrastructure {

// The error's text goes into the helper's own reasons.
struct ServiceControlError {
  std::string text;
  friend bool operator==(const ServiceControlError&, const ServiceControlError&) = default;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Until the service is stopped; also when it was stopped already.
  [[nodiscard]] virtual std::expected<void, ServiceControlError> stop() = 0;
  // Starts a stopped service and waits until it runs; a service that is not stopped is an error.
  [[nodiscard]] virtual std::expected<void, ServiceControlError> start() = 0;
};

// The states the helper tells apart, from systemd's ActiveState.
enum class ServiceState : std::uint8_t { Stopped, StartPending, StopPending, Running };
std::string_view service_state_name(ServiceState state);  // "Stopped", "Running", ...
// inactive/failed, activating, deactivating, active/reloading; nothing for any other text.
std::optional<ServiceState> service_state_from_active(std::string_view active_state);

struct SystemctlSettings {
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::string unit = "OvraAgent.service";
  // How long a stop or a start may take to reach its state, and the pause between two looks.
  std::chrono::milliseconds wait_limit{60'000};
  std::chrono::milliseconds poll{500};
  // The waits' monotonic clock and pause (both required): the composition root's.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Through `systemctl` run by absolute path: `show -p LoadState,ActiveState`, and
// `stop|start --no-block` followed by polling.
class SystemctlServiceControl final : public ServiceControl {
 public:
  SystemctlServiceControl(SystemctlSettings settings, CommandRunner& runner);

  std::expected<void, ServiceControlError> stop() override;
  std::expected<void, ServiceControlError> start() override;
  std::expected<ServiceState, ServiceControlError> state();

 private:
  std::expected<ProgramRun, ServiceControlError> systemctl(std::vector<std::string> args);
  std::expected<void, ServiceControlError> wait_for(ServiceState wanted);

  SystemctlSettings settings_;
  CommandRunner& runner_;
};

}  // namespace ovra::infrastructure
