#pragma once

// `install`, `uninstall`, `start` and `stop`: the agent's systemd unit, managed through
// `systemctl` run by absolute path.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::presentation {

inline constexpr const char* kServiceName = "OvraAgent";
inline constexpr const char* kServiceUnit = "OvraAgent.service";

enum class ServiceAction { Install, Uninstall, Start, Stop };

struct ServiceCommandSettings {
  // The deployment's systemctl, run through the command line's runner.
  std::filesystem::path systemctl;
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // The program file the unit starts.
  std::function<std::expected<std::filesystem::path, domain::IoError>()> exe_path;
  // Managing the service needs root; checked before anything changes.
  std::function<bool()> is_root;
  // How long `stop` waits for the stopped state: polls × interval.
  int stop_polls = 75;
  std::chrono::milliseconds stop_poll_interval{200};
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The unit `install` writes; fails for a program path that cannot be written into it.
std::expected<std::string, std::string> service_unit_text(const std::filesystem::path& exe);

// Runs the action and writes its success line to `out`; the first error otherwise.
std::expected<void, std::string> service_command(ServiceAction action,
                                                 const ServiceCommandSettings& settings,
                                                 infrastructure::CommandRunner& runner,
                                                 std::ostream& out);

}  // namespace ovra::presentation
