/*
 * Coroutine bodies of FakeUpdater: staging a release always fails with a disk error, and staging
 * an app update yields an empty optional.
 */
#include "fake_updater.hpp"

namespace ovra::application::testing {

boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>>
FakeUpdater::stage_update(domain::Release, runtime::CancelToken) {
  co_return std::unexpected(domain::update_error::Disk{"não usado no teste"});
}

boost::asio::awaitable<std::expected<std::optional<StagedUpdate>, domain::UpdateError>>
FakeUpdater::stage_app_update(runtime::CancelToken) {
  co_return std::optional<StagedUpdate>{};
}

}  // namespace ovra::application::testing
