#include "ovra/application/use_cases/report_cleanup.hpp"

#include <string>
#include <utility>
#include <variant>

#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

ReportCleanup::ReportCleanup(std::shared_ptr<QueueDisk> queue)
    : queue_(require(std::move(queue), "ReportCleanup: queue")) {}

boost::asio::awaitable<void> ReportCleanup::remove_reported_job(domain::JobReport report) {
  if (std::holds_alternative<domain::report::Ack>(report)) co_return;
  std::string job_id(domain::job_report_id(report));
  // Looked up and removed in one disk call: a failed job offered again meanwhile was stored
  // anew under the same id, and that entry is not what this report settled.
  auto remove =
      queue_->run([job_id, report](QueueStore& store) -> std::expected<void, domain::IoError> {
        if (!std::holds_alternative<domain::report::Canceled>(report)) {
          auto entry = store.get(job_id);
          if (!entry) return std::unexpected(entry.error());
          if (!*entry || !(*entry)->outcome ||
              domain::job_report(job_id, *(*entry)->outcome) != report) {
            return {};
          }
        }
        return store.remove(job_id);
      });
  if (auto removed = co_await std::move(remove); !removed) {
    log::warn("ovra_application::use_cases::report_result", "falha ao remover da fila",
              {{"job", job_id}, {"error", removed.error().to_string()}});
  }
}

}  // namespace ovra::application
