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
  std::filesystem::path touch = "/usr/bin/touch";
  std::string package = "ovra";
  std::string unit = "OvraAgent.service";
  // How the installer run is started outside the service; its runner (required) also runs
  // dpkg-query.
  HelperLaunch launch{.unit_prefix = "ovra-app-install", .systemd_running = {}, .runner = {}};
};

// updates/app-update-pending: the version being installed, and on a line of its own the run's
// number when it is not the first.
inline constexpr std::string_view kAppPendingMark = "app-update-pending";
// updates/app-install-exit-{status}: how the last installer run ended, left by its unit.
inline constexpr std::string_view kAppInstallExitPrefix = "app-install-exit-";
// dpkg's status for a fatal error of its own, such as its database locked by another dpkg or apt:
// not necessarily the package's fault, so the installation is tried again, a few times.
inline constexpr std::string_view kDpkgRetryStatus = "2";
inline constexpr int kAppInstallAttempts = 3;
// updates/app-install-retry: "{version}\n{runs so far}", and a third line "wait" until the first
// check after the restart has passed, so the next run comes with the hourly check after it.
inline constexpr std::string_view kAppInstallRetry = "app-install-retry";

// updates/ovra-setup-{version}.deb
std::filesystem::path staged_installer_path(const std::filesystem::path& data_dir,
                                            std::string_view version);

// The installed package's version; nothing when it is not installed or dpkg-query fails.
std::optional<std::string> installed_app_version(const AppUpdateTools& tools);

// Nothing when no desktop package is installed, nothing is offered, or the offer does not fit
// (platform, not newer than the installed one, older than this agent, blocked), and at the first
// check after a run that ended in kDpkgRetryStatus (nobody is asked then); else the signed
// package staged as updates/ovra-setup-{version}.deb, replacing every older one.
boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
stage_app_update(UpdateSource source, AppUpdateTools tools, std::string running_version,
                 runtime::CancelToken cancel);

// The installer run's command: dpkg -i INSTALLER in a unit of its own; when it has ended,
// whatever its outcome, its exit status is left in the `updates` folder and the service is
// restarted.
std::vector<std::string> app_installer_properties(const AppUpdateTools& tools,
                                                  const std::filesystem::path& data_dir);

// Checks the staged installer against its release once more (what dpkg runs as root must be
// what was verified), writes the pending mark (the version from the installer's name) and starts
// the run. When it could not be started the mark is removed again; an installer that no longer
// matches is deleted (Discarded), so the next check stages it afresh.
application::AppInstallerRun run_app_installer(const AppUpdateTools& tools,
                                               const application::StagedUpdate& installer,
                                               const std::filesystem::path& data_dir);

// Starts a program as the console user, in an environment of that user's own.
using TrayStarter = std::function<std::expected<void, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args)>;

// At service start: ends a pending desktop update (the mark is removed; a version that did not
// get installed is blocked, unless dpkg ended in kDpkgRetryStatus fewer than kAppInstallAttempts
// times in a row: then it waits for the hourly check) and starts the tray program beside the agent
// (when the agent's own path is known) again.
void finish_app_update(const std::filesystem::path& data_dir, const AppUpdateTools& tools,
                       const std::optional<std::filesystem::path>& agent_program,
                       const TrayStarter& start_tray);

// The production TrayStarter: a transient unit of the console user's own service manager
// (systemd-run --user --machine=USER@.host), which holds that session's display and bus.
struct ConsoleSpawnSettings {
  // The deployment's systemd-run, run through `runner` (required).
  std::filesystem::path systemd_run;
  CommandRunner* runner = nullptr;
};
std::expected<void, std::string> spawn_in_console_session(ConsoleSessionSource& console,
                                                          const ConsoleSpawnSettings& settings,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);

}  // namespace ovra::infrastructure
