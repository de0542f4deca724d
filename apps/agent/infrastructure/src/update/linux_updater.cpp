#include "ovra/infrastructure/update/linux_updater.hpp"

#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/update/update_files.hpp"

namespace ovra::infrastructure {

LinuxUpdater::LinuxUpdater(UpdateSource source, HelperLaunch launch, AppUpdateTools app)
    : source_(std::move(source)), launch_(std::move(launch)), app_(std::move(app)) {}

std::string LinuxUpdater::target_platform() const { return std::string(build::kPlatform); }

void LinuxUpdater::prune_staged(std::string_view running_version) {
  infrastructure::prune_staged(source_.data_dir, running_version);
}

bool LinuxUpdater::accepts_release(const domain::Release& release,
                                   std::string_view running_version) {
  return infrastructure::accepts_release(source_.data_dir, release, running_version,
                                         build::kPlatform);
}

boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>>
LinuxUpdater::stage_update(domain::Release release, runtime::CancelToken cancel) {
  return stage_agent_update(source_, std::move(release), std::move(cancel));
}

bool LinuxUpdater::start_apply(const domain::Release& release,
                               const std::filesystem::path& staged) {
  return start_update_apply(launch_, staged, source_.data_dir, release.version);
}

std::expected<void, domain::IoError> LinuxUpdater::mark_healthy() {
  return write_health(source_.data_dir);
}

boost::asio::awaitable<std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
LinuxUpdater::stage_app_update(runtime::CancelToken cancel) {
  return infrastructure::stage_app_update(source_, app_, std::string(build::kVersion),
                                          std::move(cancel));
}

bool LinuxUpdater::run_app_installer(const std::filesystem::path& installer) {
  return infrastructure::run_app_installer(app_, installer, source_.data_dir);
}

}  // namespace ovra::infrastructure
