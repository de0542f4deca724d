#pragma once

#include <atomic>

#include "ovra/application/ports/updater.hpp"

namespace ovra::application::testing {

// Counts the health marks; stages nothing and applies nothing.
class FakeUpdater final : public Updater {
 public:
  std::string target_platform() const override { return "linux-x64"; }
  bool can_self_update() const override { return false; }
  boost::asio::awaitable<void> prune_staged(std::string) override { co_return; }
  boost::asio::awaitable<bool> accepts_release(domain::Release, std::string) override {
    co_return false;
  }
  boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>> stage_update(
      domain::Release release, runtime::CancelToken cancel) override;
  boost::asio::awaitable<bool> start_apply(domain::Release, std::filesystem::path) override {
    co_return false;
  }
  // This always succeeds, and each call adds one to health_marks.
  [[nodiscard]] std::expected<void, domain::IoError> mark_healthy() override {
    ++health_marks;
    return {};
  }
  boost::asio::awaitable<std::expected<std::optional<StagedUpdate>, domain::UpdateError>>
  stage_app_update(runtime::CancelToken cancel) override;
  boost::asio::awaitable<AppInstallerRun> run_app_installer(StagedUpdate) override {
    co_return AppInstallerRun::NotStarted;
  }

  // This is atomic so tests can load it while the agent runs. Two agents that each mark once leave
  // it at 2.
  std::atomic<int> health_marks{0};
};

}  // namespace ovra::application::testing
