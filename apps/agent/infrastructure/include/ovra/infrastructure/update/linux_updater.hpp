#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/updater.hpp"
#include "ovra/infrastructure/update/app_update.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/staging.hpp"

namespace ovra::infrastructure {

// The agent's update work on this platform: releases verified with the configured key, staged
// in the data folder's `updates` folder, applied by the update-apply helper outside the service;
// the desktop program updated through its Debian package. Holds no mutable state.
class LinuxUpdater final : public application::Updater {
 public:
  // `version`: the running agent's; `clock` stamps its health mark.
  LinuxUpdater(UpdateSource source, HelperLaunch launch, AppUpdateTools app, std::string version,
               std::shared_ptr<application::Clock> clock);

  std::string target_platform() const override;
  bool can_self_update() const override { return true; }
  boost::asio::awaitable<void> prune_staged(std::string running_version) override;
  boost::asio::awaitable<bool> accepts_release(domain::Release release,
                                               std::string running_version) override;
  boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>> stage_update(
      domain::Release release, runtime::CancelToken cancel) override;
  boost::asio::awaitable<bool> start_apply(domain::Release release,
                                           std::filesystem::path staged) override;
  [[nodiscard]] std::expected<void, domain::IoError> mark_healthy() override;
  boost::asio::awaitable<
      std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
  stage_app_update(runtime::CancelToken cancel) override;
  boost::asio::awaitable<application::AppInstallerRun> run_app_installer(
      application::StagedUpdate installer) override;

 private:
  const UpdateSource source_;
  const HelperLaunch launch_;
  const AppUpdateTools app_;
  const std::string version_;
  const std::shared_ptr<application::Clock> clock_;
};

}  // namespace ovra::infrastructure
