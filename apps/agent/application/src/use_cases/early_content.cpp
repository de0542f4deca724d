/*
 * Prefetches job content ahead of the worker and otherwise passes API calls straight through.
 * `start` spawns a download keyed by content URL when the pass is live, the limit allows it, the
 * URL is not held already and the job's printer has an output. `download` hands a held fetch to
 * the caller exactly once, waiting for it if needed, and otherwise downloads afresh. `drop` and
 * `clear` cancel held fetches and forget them. Map access runs under the `io_thread_` check.
 */
#include "ovra/application/use_cases/early_content.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "ovra/application/use_cases/require.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::application {

using boost::asio::experimental::awaitable_operators::operator||;

EarlyContent::EarlyContent(std::shared_ptr<ApiClient> api,
                           std::shared_ptr<PrinterRegistry> printers,
                           std::shared_ptr<PrintOutputs> outputs, runtime::CancelToken pass,
                           std::size_t limit)
    : api_(require(std::move(api), "EarlyContent: api")),
      printers_(require(std::move(printers), "EarlyContent: printers")),
      outputs_(require(std::move(outputs), "EarlyContent: outputs")),
      pass_(std::move(pass)),
      limit_(limit) {}

void EarlyContent::start(const boost::asio::any_io_executor& ex, const domain::Job& job) {
  io_thread_.check();
  // `limit_` caps the fetches held at once. With a limit of 2 and two held, a third job is skipped
  // and later downloaded by `download` itself.
  if (pass_.is_cancelled() || fetches_.size() >= limit_ || fetches_.contains(job.content_url)) {
    return;
  }
  // The worker asks for the output before it downloads: a job its printer cannot take must not
  // be fetched either. An unknown printer is left to the worker's own lookup.
  const auto printer = find_printer(printers_->cached_printers(), job.printer_system_name);
  // A printer unknown to the cached list, or one with no output for this format, gets no prefetch.
  if (!printer || !outputs_->output_for(*printer, job.format, job.id)) return;
  auto fetch = std::make_shared<Fetch>();
  fetch->job_id = job.id;
  // Its own token, derived from the pass, so `drop` and `clear` can stop one fetch without
  // touching the pass.
  fetch->stop = pass_.child();
  // Stored before the spawn so that a `download` call for this URL right after finds it.
  fetches_.emplace(job.content_url, fetch);
  (void)runtime::spawn(ex, run_fetch(api_, std::move(fetch), job.content_url),
                       "conteúdo antecipado");
}

// Holds the API client and the fetch by shared pointer, so the download can finish even after
// `drop` or `clear` has erased the map entry.
boost::asio::awaitable<void> EarlyContent::run_fetch(std::shared_ptr<ApiClient> api,
                                                     std::shared_ptr<Fetch> fetch,
                                                     std::string url) {
  auto download = api->download(std::move(url), fetch->stop);
  fetch->content = co_await std::move(download);
  // Waiters are woken only after `content` is set, so they find the result.
  fetch->ended.notify_waiters();
}

void EarlyContent::drop(std::string_view job_id) {
  io_thread_.check();
  // Fetches are keyed by URL, so finding one by job id means scanning them all; every fetch for
  // that id is cancelled and erased.
  std::erase_if(fetches_, [job_id](const auto& held) {
    if (held.second->job_id != job_id) return false;
    held.second->stop.cancel();
    return true;
  });
}

void EarlyContent::clear() {
  io_thread_.check();
  for (auto& [url, fetch] : fetches_) fetch->stop.cancel();
  fetches_.clear();
}

boost::asio::awaitable<EarlyContent::Content> EarlyContent::download(std::string url,
                                                                     runtime::CancelToken cancel) {
  io_thread_.check();
  if (auto held = fetches_.find(url); held != fetches_.end()) {
    // Erased before any wait, so a prefetch serves at most one caller.
    const std::shared_ptr<Fetch> fetch = std::move(held->second);
    fetches_.erase(held);
    if (!fetch->content && !cancel.is_cancelled()) {
      auto ended = fetch->ended.notified();
      auto stopped = cancel.cancelled();
      (void)co_await (std::move(ended) || std::move(stopped));
    }
    // A failed or unfinished prefetch is cancelled and replaced by a fresh download below.
    if (fetch->content && *fetch->content) co_return std::move(*fetch->content);
    // Failed, or cut short by the caller: the download goes out as if there had been none.
    fetch->stop.cancel();
  }
  auto download = api_->download(std::move(url), std::move(cancel));
  co_return co_await std::move(download);
}

// These calls forward to the API client unchanged.
boost::asio::awaitable<std::expected<RegisterResponse, ApiClientError>>
EarlyContent::register_station(runtime::CancelToken cancel) {
  return api_->register_station(std::move(cancel));
}

boost::asio::awaitable<std::expected<PollResponse, ApiClientError>> EarlyContent::fetch_jobs(
    std::optional<std::string> after, runtime::CancelToken cancel) {
  return api_->fetch_jobs(std::move(after), std::move(cancel));
}

boost::asio::awaitable<std::expected<void, ApiClientError>> EarlyContent::report_status(
    domain::JobReport report, runtime::CancelToken cancel) {
  return api_->report_status(std::move(report), std::move(cancel));
}

boost::asio::awaitable<std::expected<void, ApiClientError>> EarlyContent::report_printers(
    std::vector<domain::PrinterInfo> printers, runtime::CancelToken cancel) {
  return api_->report_printers(std::move(printers), std::move(cancel));
}

boost::asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>>
EarlyContent::check_update(runtime::CancelToken cancel) {
  return api_->check_update(std::move(cancel));
}

}  // namespace ovra::application
