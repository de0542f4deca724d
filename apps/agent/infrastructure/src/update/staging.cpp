/*
 * Stages a new agent binary under the data directory. stage_agent_update checks the platform and
 * the signature, reuses an already staged copy whose hash matches, and otherwise downloads from
 * the API and writes the file only after its hash verifies. File reading, hashing and writing go
 * through off_io_thread, so they run on the blocking pool. Coroutine parameters are taken by value
 * because the frames outlive the caller's arguments.
 */
#include "ovra/infrastructure/update/staging.hpp"

#include <utility>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "platform/file_io.hpp"
#include "update/off_io_thread.hpp"

namespace ovra::infrastructure {

using domain::UpdateError;
namespace update_error = domain::update_error;

namespace {

// Fixed message for a body over the cap, in place of the HTTP layer's own error text.
constexpr std::string_view kTooLarge = "binário maior que o permitido";

}  // namespace

UpdateError update_disk_error(const domain::IoError& error) {
  return update_error::Disk{error.to_string()};
}

std::expected<void, UpdateError> verify_release_bytes(const domain::Release& release,
                                                      std::string_view bytes) {
  // The hash alone vouches for the bytes; the announced size is only a hint.
  return verify_sha256(release, bytes);
}

// A missing file, a read failure or a hash mismatch all give false, which sends the caller to
// download again.
boost::asio::awaitable<bool> staged_copy_matches(std::filesystem::path staged,
                                                 domain::Release release) {
  auto check = detail::off_io_thread([staged = std::move(staged), release = std::move(release)] {
    if (!detail::exists_at(staged)) return false;
    auto existing = detail::read_whole_file(staged);
    return existing && verify_release_bytes(release, *existing).has_value();
  });
  co_return co_await std::move(check);
}

boost::asio::awaitable<std::expected<void, UpdateError>> store_verified_release(
    std::filesystem::path data_dir, std::string name, std::string bytes, domain::Release release,
    unsigned mode, std::function<void()> before_write) {
  auto store = detail::off_io_thread(
      [data_dir = std::move(data_dir), name = std::move(name), bytes = std::move(bytes),
       release = std::move(release), mode,
       before_write = std::move(before_write)]() -> std::expected<void, UpdateError> {
        // The hash is checked again here, right before writing, so unverified bytes never reach
        // disk whatever the caller did. before_write runs only after that check passes.
        if (auto checked = verify_release_bytes(release, bytes); !checked) {
          return std::unexpected(checked.error());
        }
        if (before_write) before_write();
        if (auto written = write_update_file(data_dir, name, bytes, mode); !written) {
          return std::unexpected(update_disk_error(written.error()));
        }
        return {};
      });
  co_return co_await std::move(store);
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_release(
    std::shared_ptr<HttpApi> api, std::string url, std::uint64_t cap, runtime::CancelToken cancel,
    std::chrono::milliseconds time_limit) {
  // The token only ever goes below the API's own address.
  if (!url.starts_with(api->base_url() + "/")) {
    co_return std::unexpected("URL fora do servidor da API: " + url);
  }
  HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + api->token());
  request.timeout = time_limit;
  request.max_body = cap;
  request.skip_error_body = true;
  request.redirect_protocols = api->base_url().starts_with("https://") ? "https" : "http,https";
  auto sent = api->client()->perform(std::move(request), std::move(cancel));
  auto response = co_await std::move(sent);
  if (!response) {
    if (response.error().too_large) co_return std::unexpected(std::string(kTooLarge));
    co_return std::unexpected(http_error_text(response.error()));
  }
  // Any status outside 200 to 299 fails; 304, for example, gives 304 / 100 = 3.
  if (response->status / 100 != 2) {
    co_return std::unexpected("download respondeu " + status_line(response->status));
  }
  co_return std::string(response->body.begin(), response->body.end());
}

boost::asio::awaitable<std::expected<std::string, UpdateError>> fetch_release(
    std::shared_ptr<HttpApi> api, domain::Release release, runtime::CancelToken cancel) {
  // The announced size is only shown: the cap on the body is what bounds the download.
  auto fetch =
      download_release(std::move(api), std::move(release.url), kMaxReleaseBytes, std::move(cancel));
  auto bytes = co_await std::move(fetch);
  // A download failure's text is wrapped as a Download error, keeping the message.
  if (!bytes) co_return std::unexpected(update_error::Download{std::move(bytes.error())});
  co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> stage_agent_update(
    UpdateSource source, domain::Release release, runtime::CancelToken cancel) {
  // Checked before the signature, because a release for another platform is refused whatever it
  // carries.
  if (release.platform != build::kPlatform) {
    co_return std::unexpected(update_error::WrongPlatform{release.version, release.platform});
  }
  // The signature covers the hash: nothing is read or fetched for a release it does not vouch for.
  if (auto signed_ok = verify_release_signature(release, source.key); !signed_ok) {
    co_return std::unexpected(signed_ok.error());
  }
  // The staged path depends only on the version, so a repeated attempt for the same release finds
  // the earlier copy.
  const auto staged = staged_agent_path(source.data_dir, release.version);
  auto reuse = staged_copy_matches(staged, release);
  // A matching staged copy is returned without any network traffic.
  if (co_await std::move(reuse)) co_return staged;
  auto fetch = fetch_release(source.api, release, std::move(cancel));
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The name is taken from the staged path so the write lands exactly where the reuse check looks;
  // mode 0700 makes it executable by its owner only.
  auto store = store_verified_release(source.data_dir, staged.filename().string(),
                                      std::move(*bytes), release, 0700);
  if (auto stored = co_await std::move(store); !stored) co_return std::unexpected(stored.error());
  co_return staged;
}

}  // namespace ovra::infrastructure
