/*
 * LinuxUpdater gives the updater operations a coroutine interface over the update functions. It
 * holds the update source, the helper launch, the app tools, the running version and a clock, and
 * checks them once in the constructor. Blocking file, process and dpkg work runs through
 * off_io_thread. Each lambda gets copies or moved values, never references to members. Staging is
 * passed straight to the coroutines that already return awaitables.
 */
#include "ovra/infrastructure/update/linux_updater.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "ovra/application/use_cases/require.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "update/off_io_thread.hpp"

namespace ovra::infrastructure {

namespace {

// How the helper and the installer are started, checked once, here: the root hands both down.
HelperLaunch checked(HelperLaunch launch, const std::string& what) {
  // The runner and the systemd_running callback are checked here, so later calls use them without
  // checks. A missing systemd_running throws invalid_argument, naming the field.
  launch.runner = application::require(std::move(launch.runner), (what + ".runner").c_str());
  if (!launch.systemd_running) throw std::invalid_argument(what + ".systemd_running is missing");
  return launch;
}

AppUpdateTools checked(AppUpdateTools app) {
  // The app's launch is checked under its own label, so an error says which settings were missing.
  app.launch = checked(std::move(app.launch), "LinuxUpdater: app.launch");
  return app;
}

}  // namespace

LinuxUpdater::LinuxUpdater(UpdateSource source, HelperLaunch launch, AppUpdateTools app,
                           std::string version, std::shared_ptr<application::Clock> clock)
    : source_(std::move(source)),
      launch_(checked(std::move(launch), "LinuxUpdater: launch")),
      app_(checked(std::move(app))),
      version_(std::move(version)),
      clock_(application::require(std::move(clock), "LinuxUpdater: clock")) {}

std::string LinuxUpdater::target_platform() const { return std::string(build::kPlatform); }

boost::asio::awaitable<void> LinuxUpdater::prune_staged(std::string running_version) {
  auto pruning =
      detail::off_io_thread([data_dir = source_.data_dir, running = std::move(running_version)] {
        infrastructure::prune_staged(data_dir, running);
      });
  co_await std::move(pruning);
}

boost::asio::awaitable<bool> LinuxUpdater::accepts_release(domain::Release release,
                                                           std::string running_version) {
  auto deciding = detail::off_io_thread([data_dir = source_.data_dir, release = std::move(release),
                                         running = std::move(running_version)] {
    return infrastructure::accepts_release(data_dir, release, running, build::kPlatform);
  });
  co_return co_await std::move(deciding);
}

boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>>
LinuxUpdater::stage_update(domain::Release release, runtime::CancelToken cancel) {
  // No off_io_thread is used here; stage_agent_update's awaitable is returned directly.
  return stage_agent_update(source_, std::move(release), std::move(cancel));
}

boost::asio::awaitable<bool> LinuxUpdater::start_apply(domain::Release release,
                                                       std::filesystem::path staged) {
  auto starting =
      detail::off_io_thread([launch = launch_, data_dir = source_.data_dir,
                             version = std::move(release.version), staged = std::move(staged)] {
        return start_update_apply(launch, staged, data_dir, version);
      });
  co_return co_await std::move(starting);
}

std::expected<void, domain::IoError> LinuxUpdater::mark_healthy() {
  // The mark holds this process's version and the clock's time. wait_for_health accepts only a
  // mark of the exact version being applied.
  return write_health(source_.data_dir, Health{version_, clock_->now_rfc3339()});
}

boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
LinuxUpdater::stage_app_update(runtime::CancelToken cancel) {
  // version_ is passed as the running version, which stops any release older than this agent from
  // being staged.
  return infrastructure::stage_app_update(source_, app_, version_, std::move(cancel));
}

boost::asio::awaitable<application::AppInstallerRun> LinuxUpdater::run_app_installer(
    application::StagedUpdate installer) {
  auto installing = detail::off_io_thread(
      [app = app_, data_dir = source_.data_dir, installer = std::move(installer)] {
        return infrastructure::run_app_installer(app, installer, data_dir);
      });
  co_return co_await std::move(installing);
}

}  // namespace ovra::infrastructure
