#pragma once

// Download of a release and staging of a new agent program in the `updates` folder.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/update/release_check.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::infrastructure {

// Largest package accepted, agent program or desktop installer.
inline constexpr std::uint64_t kMaxReleaseBytes = 67'108'864;
inline constexpr std::chrono::milliseconds kReleaseDownloadLimit{600'000};

// What staging works with: the API client (address, token, HTTP client), the data folder and the
// publisher's key.
struct UpdateSource {
  std::shared_ptr<HttpApi> api;
  std::filesystem::path data_dir;
  std::optional<UpdatePublicKey> key;
};

// The body of `url`, which must lie below the API's own address (the station token goes with
// the request). The error is the download's text. `cancel` abandons the transfer.
boost::asio::awaitable<std::expected<std::string, std::string>> download_release(
    std::shared_ptr<HttpApi> api, std::string url, std::uint64_t cap, runtime::CancelToken cancel,
    std::chrono::milliseconds time_limit = kReleaseDownloadLimit);

// The release's bytes, by download_release with the package cap; a body found larger than the
// cap fails as "binário maior que o permitido", whatever size the release announced.
boost::asio::awaitable<std::expected<std::string, domain::UpdateError>> fetch_release(
    std::shared_ptr<HttpApi> api, domain::Release release, runtime::CancelToken cancel);

// Checks platform and signature, reuses a staged file whose hash matches, else downloads,
// checks the hash and writes updates/ovra-agent-{version} (mode 0700). Nothing is written
// unless every check passed.
boost::asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>>
stage_agent_update(UpdateSource source, domain::Release release, runtime::CancelToken cancel);

// Disk with the error's text.
domain::UpdateError update_disk_error(const domain::IoError& error);

// ShaMismatch unless `bytes` are the release's by their SHA-256 (the announced size, a hint,
// decides nothing).
[[nodiscard]] std::expected<void, domain::UpdateError> verify_release_bytes(
    const domain::Release& release, std::string_view bytes);

// On the blocking pool: whether `staged` already holds the release's bytes (by hash).
boost::asio::awaitable<bool> staged_copy_matches(std::filesystem::path staged,
                                                 domain::Release release);

// Checks the hash of the downloaded `bytes` and replaces `name` in the `updates` folder
// with them (`mode`); on the blocking pool, as hashing and flushing 64 MiB takes a while.
// `before_write` runs there too, once every check passed.
boost::asio::awaitable<std::expected<void, domain::UpdateError>> store_verified_release(
    std::filesystem::path data_dir, std::string name, std::string bytes, domain::Release release,
    unsigned mode, std::function<void()> before_write = {});

}  // namespace ovra::infrastructure
