/*
 * FakeApiClient is a test double for the API client. Registration, polling and both report calls
 * always fail with a fixed error, while update checks and downloads follow what the test scripts.
 * A single mutex guards the scripts, gates, counters and download log. Every lock is released
 * before a co_await, so a suspended download never holds it. A download logs its URL and may stop
 * at the hold switch or at a per-URL gate. It then takes the next scripted result for that URL, or
 * the URL's own bytes when none is left.
 */
#include "fake_api_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ovra/domain/release.hpp"

namespace ovra::application::testing {

namespace {
ApiClientError unused() { return ApiClientError{"não usado no teste", false}; }
}  // namespace

boost::asio::awaitable<std::expected<RegisterResponse, ApiClientError>>
FakeApiClient::register_station(runtime::CancelToken) {
  co_return std::unexpected(unused());
}

boost::asio::awaitable<std::expected<PollResponse, ApiClientError>> FakeApiClient::fetch_jobs(
    std::optional<std::string>, runtime::CancelToken) {
  co_return std::unexpected(unused());
}

boost::asio::awaitable<std::expected<void, ApiClientError>> FakeApiClient::report_status(
    domain::JobReport, runtime::CancelToken) {
  co_return std::unexpected(unused());
}

boost::asio::awaitable<std::expected<void, ApiClientError>> FakeApiClient::report_printers(
    std::vector<domain::PrinterInfo>, runtime::CancelToken) {
  co_return std::unexpected(unused());
}

boost::asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>>
FakeApiClient::check_update(runtime::CancelToken) {
  std::optional<UpdateCheck> answer;
  {
    std::lock_guard lock(mutex_);
    // The count rises before the script is read, so checks that fail for lack of a script are
    // counted too.
    ++update_checks_;
    answer = update_check_;
  }
  if (!answer) co_return std::unexpected(unused());
  co_return *answer;
}

void FakeApiClient::script_update_check(UpdateCheck result) {
  std::lock_guard lock(mutex_);
  update_check_ = std::move(result);
}

std::size_t FakeApiClient::update_checks() const {
  std::lock_guard lock(mutex_);
  return update_checks_;
}

boost::asio::awaitable<FakeApiClient::Download> FakeApiClient::download(
    std::string url, runtime::CancelToken cancel) {
  // The hook runs outside the mutex, so it may call back into the client.
  if (on_download) on_download(url);
  // This is the default result: each character of the URL becomes one byte, so a URL of 5
  // characters yields 5 bytes.
  Download result = std::vector<std::uint8_t>(url.begin(), url.end());
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    downloads_.push_back(url);
    held = held_;
  }
  // A held download signals `started_`, waits only for its own token and then fails with Timeout.
  // It never reaches the gates or the scripts, so it consumes no scripted result.
  if (held) {
    started_.cancel();
    co_await cancel.cancelled();
    co_return std::unexpected(
        domain::PrintError{domain::ErrorCode::Timeout, "download interrompido"});
  }
  std::optional<runtime::CancelToken> gate;
  {
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(url); it != gates_.end()) gate = it->second;
  }
  if (gate) {
    using boost::asio::experimental::awaitable_operators::operator||;
    (void)co_await (gate->cancelled() || cancel.cancelled());
  }
  {
    std::lock_guard lock(mutex_);
    // An empty deque counts as no script. Results are used front first, one per download.
    if (auto it = scripts_.find(url); it != scripts_.end() && !it->second.empty()) {
      result = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  co_return result;
}

void FakeApiClient::hold_downloads(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void FakeApiClient::gate_download(const std::string& url, runtime::CancelToken open) {
  std::lock_guard lock(mutex_);
  // A later gate for the same URL replaces the earlier one. Gates are never removed.
  gates_.insert_or_assign(url, std::move(open));
}

void FakeApiClient::script_download(const std::string& url, Download result) {
  std::lock_guard lock(mutex_);
  scripts_[url].push_back(std::move(result));
}

std::vector<std::string> FakeApiClient::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

}  // namespace ovra::application::testing
