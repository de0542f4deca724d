#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::domain {
struct Release;
}  // namespace ovra::domain

namespace ovra::application {

// Error of every API call but the download: the display text, and whether the service refused
// the station token (401 or 403).
struct ApiClientError {
  std::string message;
  bool unauthorized = false;

  friend bool operator==(const ApiClientError&, const ApiClientError&) = default;
};

struct RegisterResponse {
  std::string station_id;
  std::string ws_url;
  std::optional<std::uint64_t> poll_interval;

  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

struct PollResponse {
  std::vector<domain::Job> jobs;
  std::vector<std::string> canceled;

  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

// The cloud service's HTTP API. Shared by the transport, the worker and the updater; any number
// of calls may run at once. Each call ends early, abandoning its request, once `cancel` is
// cancelled; the request's own time limits live inside the client.
class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // `register` of the API (a reserved word here).
  virtual boost::asio::awaitable<std::expected<RegisterResponse, ApiClientError>> register_station(
      runtime::CancelToken cancel) = 0;

  virtual boost::asio::awaitable<std::expected<PollResponse, ApiClientError>> fetch_jobs(
      std::optional<std::string> after, runtime::CancelToken cancel) = 0;

  virtual boost::asio::awaitable<std::expected<void, ApiClientError>> report_status(
      domain::JobReport report, runtime::CancelToken cancel) = 0;

  virtual boost::asio::awaitable<std::expected<void, ApiClientError>> report_printers(
      std::vector<domain::PrinterInfo> printers, runtime::CancelToken cancel) = 0;

  virtual boost::asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>>
  check_update(runtime::CancelToken cancel) = 0;

  // The job content; the error's code tells the worker whether to try again.
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::PrintError>>
  download(std::string url, runtime::CancelToken cancel) = 0;
};

}  // namespace ovra::application
