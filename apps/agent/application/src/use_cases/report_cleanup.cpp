#include "ovra/application/use_cases/report_cleanup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/application/ports/history_store.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kTarget = "ovra_application::use_cases::report_result";

// Looks the entry up and removes it in one disk call: a failed job offered again meanwhile was
// stored anew under the same id, and that entry is not what this report settled.
std::expected<void, domain::IoError> remove_settled(QueueStore& store, const std::string& job_id,
                                                    const domain::JobReport& report,
                                                    InFlightPrints& in_flight) {
  if (!std::holds_alternative<domain::report::Canceled>(report)) {
    auto entry = store.get(job_id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    const auto& outcome = (*entry)->outcome;
    const bool settled =
        outcome ? domain::job_report(job_id, *outcome) == report
                : std::holds_alternative<domain::report::Done>(report) && in_flight.printed(job_id);
    if (!settled) return {};
  }
  return store.remove(job_id);
}

void warn_not_removed(const std::string& job_id, const domain::IoError& error) {
  log::warn(kTarget, "falha ao remover da fila", {{"job", job_id}, {"error", error.to_string()}});
}

}  // namespace

// The Done reports whose entries wait for the next flush of the printed record.
struct ReportCleanup::Waiting {
  std::vector<domain::JobReport> reports;
  bool flushing = false;  // a task flushes and removes; it takes what comes meanwhile
  std::optional<runtime::TaskHandle> task;
};

ReportCleanup::ReportCleanup(std::shared_ptr<QueueDisk> queue, std::shared_ptr<HistoryDisk> history,
                             std::shared_ptr<InFlightPrints> in_flight)
    : queue_(require(std::move(queue), "ReportCleanup: queue")),
      history_(require(std::move(history), "ReportCleanup: history")),
      in_flight_(require(std::move(in_flight), "ReportCleanup: in_flight")),
      waiting_(std::make_shared<Waiting>()) {}

boost::asio::awaitable<void> ReportCleanup::remove_reported_job(domain::JobReport report) {
  if (std::holds_alternative<domain::report::Ack>(report)) co_return;
  if (std::holds_alternative<domain::report::Done>(report)) {
    in_flight_->removal_began(std::string(domain::job_report_id(report)));
    waiting_->reports.push_back(std::move(report));
    if (waiting_->flushing) co_return;
    waiting_->flushing = true;
    auto executor = co_await boost::asio::this_coro::executor;
    waiting_->task =
        runtime::spawn(executor, remove_after_flush(waiting_, queue_, history_, in_flight_),
                       "fila: remoção de impressos");
    co_return;
  }
  std::string job_id(domain::job_report_id(report));
  auto remove = queue_->run([job_id, report, in_flight = in_flight_](QueueStore& store) {
    return remove_settled(store, job_id, report, *in_flight);
  });
  if (auto removed = co_await std::move(remove); !removed)
    warn_not_removed(job_id, removed.error());
}

boost::asio::awaitable<bool> ReportCleanup::settle_until(
    std::chrono::steady_clock::time_point deadline, std::shared_ptr<runtime::TimeSource> time) {
  while (waiting_->flushing && waiting_->task) {
    const runtime::TaskHandle task = *waiting_->task;
    auto join = task.join_until(deadline, time);
    if (co_await std::move(join) == runtime::JoinStatus::TimedOut) co_return false;
  }
  co_return true;
}

// A flush that began before a report's record line was written would not cover it: each round
// takes only the reports that came before its flush begins.
boost::asio::awaitable<void> ReportCleanup::remove_after_flush(
    std::shared_ptr<Waiting> waiting, std::shared_ptr<QueueDisk> queue,
    std::shared_ptr<HistoryDisk> history, std::shared_ptr<InFlightPrints> in_flight) {
  struct Ends {
    Waiting& waiting;
    ~Ends() { waiting.flushing = false; }
  } ends{*waiting};
  // The other reports one pong proved are handed over right after this one: they join first.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  while (!waiting->reports.empty()) {
    auto reports = std::exchange(waiting->reports, {});
    // Kept until the removal was tried, whatever its end: a failed one leaves the entry for a
    // later replay to report again.
    struct Tried {
      const std::vector<domain::JobReport>& reports;
      InFlightPrints& in_flight;
      ~Tried() {
        for (const auto& report : reports) {
          in_flight.removal_ended(std::string(domain::job_report_id(report)));
        }
      }
    } tried{reports, *in_flight};
    auto sync = history->run([](HistoryStore& store) { return store.sync_printed(); });
    if (auto synced = co_await std::move(sync); !synced) {
      for (const auto& report : reports) {
        log::warn(kTarget, "falha ao gravar o registro de impressos; trabalho mantido na fila",
                  {{"job", domain::job_report_id(report)}, {"error", synced.error().to_string()}});
      }
      continue;
    }
    auto remove = queue->run([reports, in_flight](QueueStore& store) {
      std::vector<std::pair<std::string, domain::IoError>> failed;
      for (const auto& report : reports) {
        const std::string& job_id = domain::job_report_id(report);
        if (auto removed = remove_settled(store, job_id, report, *in_flight); !removed) {
          failed.emplace_back(job_id, std::move(removed.error()));
        }
      }
      return failed;
    });
    const auto failed = co_await std::move(remove);
    for (const auto& [job_id, error] : failed) warn_not_removed(job_id, error);
  }
}

}  // namespace ovra::application
