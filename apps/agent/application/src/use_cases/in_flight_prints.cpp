#include "ovra/application/use_cases/in_flight_prints.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

namespace ovra::application {

void InFlightPrints::begin(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  running_.insert_or_assign(job_id, runtime::CancelToken());
}

void InFlightPrints::end(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(job_id); it != running_.end()) {
    it->second.cancel();
    running_.erase(it);
  }
}

boost::asio::awaitable<bool> InFlightPrints::wait_ended(std::string job_id,
                                                         runtime::CancelToken stop) {
  std::optional<runtime::CancelToken> done;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(job_id); it != running_.end()) done = it->second;
  }
  if (!done) co_return false;
  using boost::asio::experimental::awaitable_operators::operator||;
  auto ended = done->cancelled();
  auto stopped = stop.cancelled();
  auto which = co_await (std::move(ended) || std::move(stopped));
  co_return which.index() == 0;
}

}  // namespace ovra::application
