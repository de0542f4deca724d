#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"

namespace ovra::application {

// How many contents may be fetched ahead of the worker at once; a job beyond them is fetched by
// the worker as it comes. One covers the job at hand; each more is one more transfer at once,
// whose connection and buffers the idle agent then keeps.
inline constexpr std::size_t kEarlyContentLimit = 1;

// The API client the worker downloads through, which starts a job's download as the job is
// received, while it is being stored, so the worker finds the content there when it takes the
// job. A download of an address fetched early takes that fetch's content (waiting for it while
// it runs) and only once; a failed early fetch is forgotten and the download goes out as it
// would have anyway, with its own error. Every other call goes straight through. Belongs to the
// io thread.
class EarlyContent final : public ApiClient {
 public:
  using Content = std::expected<std::vector<std::uint8_t>, domain::PrintError>;

  // Fetches run under a child of `pass` and end with it.
  EarlyContent(std::shared_ptr<ApiClient> api, std::shared_ptr<PrinterRegistry> printers,
               std::shared_ptr<PrintOutputs> outputs, runtime::CancelToken pass,
               std::size_t limit = kEarlyContentLimit);

  // Starts fetching the job's content on `ex`, unless `limit` fetches are held already, its
  // address is being fetched, or the job cannot be printed on its printer as the cached list
  // knows it (such a job fails without a download).
  void start(const boost::asio::any_io_executor& ex, const domain::Job& job);
  // Forgets the job's content and stops its fetch: the job was canceled, removed or not taken.
  void drop(std::string_view job_id);
  // Forgets every content: the pass has ended.
  void clear();
  // Fetches started and not yet handed over or forgotten.
  std::size_t held() const { return fetches_.size(); }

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
  boost::asio::awaitable<Content> download(std::string url, runtime::CancelToken cancel) override;

 private:
  struct Fetch {
    std::string job_id;
    runtime::CancelToken stop;
    std::optional<Content> content;  // once the fetch has ended
    runtime::Notify ended;
  };
  static boost::asio::awaitable<void> run_fetch(std::shared_ptr<ApiClient> api,
                                                std::shared_ptr<Fetch> fetch, std::string url);

  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<PrinterRegistry> printers_;
  std::shared_ptr<PrintOutputs> outputs_;
  runtime::CancelToken pass_;
  std::size_t limit_;
  std::map<std::string, std::shared_ptr<Fetch>, std::less<>> fetches_;  // by content address
  IoThreadAffinity io_thread_;
};

}  // namespace ovra::application
