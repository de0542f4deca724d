#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ovra/application/ports/api_client.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::application::testing {

// Downloads follow a script per URL (the URL's own bytes once its script is used up); update
// checks answer the scripted offer; every other call fails, since the agent core makes none.
// Thread-safe.
class FakeApiClient final : public ApiClient {
 public:
  using Download = std::expected<std::vector<std::uint8_t>, domain::PrintError>;

  boost::asio::awaitable<std::expected<RegisterResponse, ApiClientError>> register_station(
      runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<PollResponse, ApiClientError>> fetch_jobs(
      std::optional<std::string> after, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<void, ApiClientError>> report_status(
      domain::JobReport report, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<void, ApiClientError>> report_printers(
      std::vector<domain::PrinterInfo> printers, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>>
  check_update(runtime::CancelToken cancel) override;
  boost::asio::awaitable<Download> download(std::string url, runtime::CancelToken cancel) override;

  void script_download(const std::string& url, Download result);
  // Called at the start of every download with its URL; set before the client is used.
  std::function<void(const std::string&)> on_download;
  std::vector<std::string> downloads() const;

  // While held, a download waits for its token and then fails as a cut-off transfer does
  // (timeout); `download_started()` is cancelled when such a download begins.
  void hold_downloads(bool held);
  runtime::CancelToken download_started() const { return started_; }
  // A download of `url` waits until `open` is cancelled (or its own token is), then answers as
  // scripted.
  void gate_download(const std::string& url, runtime::CancelToken open);

  using UpdateCheck = std::expected<std::optional<domain::Release>, ApiClientError>;
  // Every later update check answers this (before any script: a failure).
  void script_update_check(UpdateCheck result);
  std::size_t update_checks() const;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  runtime::CancelToken started_;
  std::map<std::string, std::deque<Download>> scripts_;
  std::map<std::string, runtime::CancelToken> gates_;
  std::vector<std::string> downloads_;
  std::optional<UpdateCheck> update_check_;
  std::size_t update_checks_ = 0;
};

}  // namespace ovra::application::testing
