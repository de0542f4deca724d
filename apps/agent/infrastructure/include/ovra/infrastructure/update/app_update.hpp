#pragma once

// The desktop program's update: its installed package version, the staging of a newer signed
// package in the `updates` folder, the installer run outside the service, and at the next
// service start the check that it took, and the tray program started again for the console user.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/updater.hpp"
#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/staging.hpp"

namespace ovra::infrastructure {

// The outside programs of the desktop update, by absolute path; tests put fakes there.
struct AppUpdateTools {
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::string package = "ovra";
  std::string unit = "OvraAgent.service";
  // How the installer run is started outside the service; its runner also runs dpkg-query.
  HelperLaunch launch{.unit_prefix = "ovra-app-install", .systemd_running = {}};
};

inline constexpr std::string_view kAppPendingMark = "app-update-pending";

// updates/ovra-setup-{version}.deb
std::filesystem::path staged_installer_path(const std::filesystem::path& data_dir,
                                            std::string_view version);

// The installed package's version; nothing when it is not installed or dpkg-query fails.
std::optional<std::string> installed_app_version(const AppUpdateTools& tools);

// Nothing when no desktop package is installed, nothing is offered, or the offer does not fit
// (platform, not newer than the installed one, older than this agent, blocked); else the signed
// package staged as updates/ovra-setup-{version}.deb, replacing every older one.
boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
stage_app_update(UpdateSource source, AppUpdateTools tools, std::string running_version,
                 runtime::CancelToken cancel);

// The installer run's command: dpkg -i INSTALLER in a unit of its own, the service restarted
// when it has ended, whatever its outcome.
std::vector<std::string> app_installer_properties(const AppUpdateTools& tools);

// Writes the pending mark (the version from the installer's name) and starts the run; false,
// with the mark removed again, when it could not be started.
bool run_app_installer(const AppUpdateTools& tools, const std::filesystem::path& installer,
                       const std::filesystem::path& data_dir);

// Starts a program as the console user, in an environment of that user's own.
using TrayStarter = std::function<std::expected<void, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args)>;

// At service start: ends a pending desktop update (the mark is removed; a version that did not
// get installed is blocked) and starts the tray program beside the agent (when the agent's own
// path is known) again.
void finish_app_update(const std::filesystem::path& data_dir, const AppUpdateTools& tools,
                       const std::optional<std::filesystem::path>& agent_program,
                       const TrayStarter& start_tray);

// The production TrayStarter: a transient unit running as the console user (systemd-run --uid),
// with HOME, USER, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and DISPLAY of that user's session.
struct ConsoleSpawnSettings {
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  std::string display = ":0";
  CommandRunner* runner = nullptr;
};
std::expected<void, std::string> spawn_in_console_session(ConsoleSessionSource& console,
                                                          const ConsoleSpawnSettings& settings,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);

}  // namespace ovra::infrastructure
