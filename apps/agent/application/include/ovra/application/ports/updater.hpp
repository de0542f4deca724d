#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

// A release with the path of its staged file (agent program or desktop installer).
struct StagedUpdate {
  domain::Release release;
  std::filesystem::path path;
};

// How a desktop installer run went.
enum class AppInstallerRun : std::uint8_t {
  Started,
  NotStarted,  // the staged installer stays for another turn
  Discarded,   // it no longer matched its release and was deleted: it must be staged again
};

// All update work of the agent. Shared by the updater task and the transport (which writes the
// health mark); the operations share no mutable state. The awaitable operations touch the disk
// and run programs off the io thread.
class Updater {
 public:
  virtual ~Updater() = default;

  virtual std::string target_platform() const = 0;
  virtual bool can_self_update() const = 0;
  virtual boost::asio::awaitable<void> prune_staged(std::string running_version) = 0;
  virtual boost::asio::awaitable<bool> accepts_release(domain::Release release,
                                                       std::string running_version) = 0;
  // The path of the staged agent executable. `cancel` abandons a download under way.
  virtual boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>>
  stage_update(domain::Release release, runtime::CancelToken cancel) = 0;
  // True when the update-apply helper process was started.
  virtual boost::asio::awaitable<bool> start_apply(domain::Release release,
                                                   std::filesystem::path staged) = 0;
  [[nodiscard]] virtual std::expected<void, domain::IoError> mark_healthy() = 0;
  // Nothing when there is no desktop release to stage.
  virtual boost::asio::awaitable<std::expected<std::optional<StagedUpdate>, domain::UpdateError>>
  stage_app_update(runtime::CancelToken cancel) = 0;
  // The staged installer is checked against its release first, and deleted (Discarded) when it
  // no longer matches.
  virtual boost::asio::awaitable<AppInstallerRun> run_app_installer(StagedUpdate installer) = 0;
};

}  // namespace ovra::application
