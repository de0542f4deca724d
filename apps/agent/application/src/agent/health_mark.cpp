/*
 * Records at most once per HealthMark object that the running version is healthy, by running the
 * updater's mark_healthy on a blocking runner and logging a warning if it fails.
 */
#include "ovra/application/agent/health_mark.hpp"

#include <utility>

#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

HealthMark::HealthMark(std::shared_ptr<Updater> updater)
    : updater_(require(std::move(updater), "HealthMark: updater")) {}

boost::asio::awaitable<void> HealthMark::mark_version_healthy() {
  // The flag is set before the write, so a failed write is not tried again by later calls.
  if (health_marked_.exchange(true)) co_return;
  auto write = runtime::run_blocking([updater = updater_] { return updater->mark_healthy(); });
  if (auto marked = co_await std::move(write); !marked) {
    log::warn("ovra_application::agent", "falha ao gravar marca de saúde da versão",
              {{"error", marked.error().to_string()}});
  }
}

}  // namespace ovra::application
