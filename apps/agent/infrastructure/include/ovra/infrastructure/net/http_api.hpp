#pragma once

// The service's HTTP API: the agent core's ApiClient, plus the calls of the local control pipe.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/application/ports/api_client.hpp"
#include "ovra/domain/config.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/net/http_client.hpp"

namespace ovra::infrastructure {

// The adapter's error: the request failed, or the service answered outside 2xx.
namespace api_error {
struct Transport {
  HttpError error;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct Status {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace api_error
using ApiError = std::variant<api_error::Transport, api_error::Status>;

// "rede: {}" / "API respondeu {}: {}".
std::string api_error_message(const ApiError& error);
// "Transport(...)" / "Status { status: 404, body: \"...\" }".
std::string api_error_debug(const ApiError& error);
application::ApiClientError api_client_error(const ApiError& error);

// The reply of a reprint request: the id of the job the service made.
struct Created {
  std::string id;
  friend bool operator==(const Created&, const Created&) = default;
};

// Request bodies, compact JSON; the records are written from their field lists.
struct RegisterRequest {
  std::string station_token;
  std::string station_name;
  std::string agent_version;
  std::string os;
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};
// A job's status; the failure's fields are left out of the other statuses.
struct StatusRequest {
  std::string status;
  std::optional<domain::ErrorCode> error;
  std::optional<std::string> message;
  std::optional<bool> retryable;
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
// The station's printers; written with every key in ascending order, the printers' too.
struct PrintersRequest {
  std::string os;
  std::vector<domain::PrinterInfo> printers;
  std::string version;
  friend bool operator==(const PrintersRequest&, const PrintersRequest&) = default;
};
StatusRequest status_request(const domain::JobReport& report);
std::string register_body(std::string_view token, std::string_view station_name,
                          std::string_view version);
std::string status_body(const domain::JobReport& report);
std::string printers_body(const std::vector<domain::PrinterInfo>& printers,
                          std::string_view version);

// Reply records; an error is the decoding failure.
std::expected<application::RegisterResponse, domain::JsonError> read_register_response(
    std::string_view body);
std::expected<application::PollResponse, domain::JsonError> read_poll_response(
    std::string_view body);
std::expected<Created, domain::JsonError> read_created(std::string_view body);
std::optional<domain::Release> offer_release(const domain::UpdateOffer& offer);

// One path segment with everything but RFC 3986's unreserved characters percent-encoded.
std::string encode_path_segment(std::string_view text);
// A query value form-encoded: letters, digits and "*-._" kept, a blank as "+", else %XX.
std::string form_encode(std::string_view text);

// Immutable once built; copies share one HTTP client and its connections.
class HttpApi final : public application::ApiClient {
 public:
  // `version`: the agent's own, sent at registration and in update checks.
  HttpApi(std::string base_url, std::string token, std::string station_name,
          std::shared_ptr<HttpClient> client, std::string version,
          std::chrono::milliseconds download_timeout = std::chrono::milliseconds{120'000});

  boost::asio::awaitable<std::expected<application::RegisterResponse, application::ApiClientError>>
  register_station(runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<application::PollResponse, application::ApiClientError>>
  fetch_jobs(std::optional<std::string> after, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<void, application::ApiClientError>> report_status(
      domain::JobReport report, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<void, application::ApiClientError>> report_printers(
      std::vector<domain::PrinterInfo> printers, runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<std::optional<domain::Release>, application::ApiClientError>>
  check_update(runtime::CancelToken cancel) override;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::PrintError>> download(
      std::string url, runtime::CancelToken cancel) override;

  // GET /agent/update asking for `platform` with `version` installed: the offer as read (an
  // unreadable reply is a Transport error).
  boost::asio::awaitable<std::expected<domain::UpdateOffer, ApiError>> update_offer(
      std::string version, std::string platform, runtime::CancelToken cancel);
  boost::asio::awaitable<std::expected<Created, ApiError>> request_reprint(
      std::string job_id, runtime::CancelToken cancel);
  boost::asio::awaitable<std::expected<void, ApiError>> disconnect_station(
      runtime::CancelToken cancel);

  // Stops the shared HTTP client (HttpClient::shutdown): requests in flight end as abandoned,
  // later ones fail at once. The composition root calls it after the pass's tasks have ended
  // and before the runtime goes; whoever builds an HttpApi elsewhere does the same.
  void shutdown() { client_->shutdown(); }

  // `base_url` followed by `path`.
  std::string api_url(std::string_view path) const;
  const std::string& base_url() const { return base_url_; }
  // The agent's version this client speaks for.
  const std::string& version() const { return version_; }
  // The trimmed station token, for the WebSocket connector. Never log it.
  const std::string& token() const { return token_; }
  const std::string& station_name() const { return station_name_; }
  // The client and its settings, for transfers that are not API calls (release downloads).
  const std::shared_ptr<HttpClient>& client() const { return client_; }

 private:
  HttpRequest request(std::string method, std::string path, bool bearer) const;
  // Sends, then checks the status; the 2xx reply's body is read only when `read_body`.
  boost::asio::awaitable<std::expected<HttpResponse, ApiError>> call(HttpRequest request,
                                                                     runtime::CancelToken cancel);

  std::string base_url_;
  std::string token_;
  std::string station_name_;
  std::shared_ptr<HttpClient> client_;
  std::string version_;
  std::chrono::milliseconds download_timeout_;
};

// Builds its own client with `settings`. The only failure is the client's own.
std::expected<std::shared_ptr<HttpApi>, std::string> http_api_new(
    const domain::Config& config, HttpSettings settings, std::string version,
    std::chrono::milliseconds download_timeout = std::chrono::milliseconds{120'000});
// The same on an existing client, shared with every other HttpApi made on it (the run loop's
// passes share one client for the whole process).
std::shared_ptr<HttpApi> http_api_new(
    const domain::Config& config, std::shared_ptr<HttpClient> client, std::string version,
    std::chrono::milliseconds download_timeout = std::chrono::milliseconds{120'000});
// Largest job content accepted: 32 MiB.
inline constexpr std::uint64_t kMaxContentBytes = 33'554'432;

}  // namespace ovra::infrastructure

namespace ovra::domain::json {
template <>
struct RecordOf<infrastructure::RegisterRequest> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<infrastructure::StatusRequest> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<infrastructure::PrintersRequest> {
  static const RecordDesc& desc();
};
}  // namespace ovra::domain::json
