/*
 * Keeps print state by job id, shared across threads under one mutex. `running_` holds a token per
 * running print that is cancelled when the print ends, which wakes `wait_ended`. `unreported_`
 * marks prints that ended after their pass ended, and each mark is consumed by the first caller to
 * take it. `recording_`, `printed_` and `removing_` are plain id sets. `active_` counts attempts
 * under way, and `idle_` is cancelled when the count returns to zero.
 */
#include "ovra/application/use_cases/in_flight_prints.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

namespace ovra::application {

// A fresh start clears any stale unreported mark and replaces any earlier running token for the
// id.
void InFlightPrints::begin(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  unreported_.erase(job_id);
  recording_.insert(job_id);
  running_.insert_or_assign(job_id, runtime::CancelToken());
}

void InFlightPrints::end(const std::string& job_id, bool unreported) {
  std::lock_guard lock(mutex_);
  // Marked before the waiters are woken, so a waiter always finds the mark.
  if (unreported) unreported_.insert(job_id);
  // Cancelling before erasing wakes the waiters. An `end` for an id that is not running only sets
  // the mark.
  if (auto it = running_.find(job_id); it != running_.end()) {
    it->second.cancel();
    running_.erase(it);
  }
}

// Returns true only when the print ended unreported, consuming that mark; returns false when
// `stop` fires first.
boost::asio::awaitable<bool> InFlightPrints::wait_ended(std::string job_id,
                                                        runtime::CancelToken stop) {
  std::optional<runtime::CancelToken> done;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(job_id); it != running_.end()) {
      // The token is copied so the wait happens outside the lock.
      done = it->second;
    } else {
      // When nothing is running for the id, the answer comes at once from the unreported mark.
      co_return take_unreported(job_id);
    }
  }
  using boost::asio::experimental::awaitable_operators::operator||;
  auto ended = done->cancelled();
  auto stopped = stop.cancelled();
  auto which = co_await (std::move(ended) || std::move(stopped));
  // A stop wins, and the unreported mark is left for a later caller.
  if (which.index() != 0) co_return false;
  std::lock_guard lock(mutex_);
  co_return take_unreported(job_id);
}

bool InFlightPrints::running(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return running_.find(job_id) != running_.end();
}

bool InFlightPrints::recording(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return recording_.find(job_id) != recording_.end();
}

void InFlightPrints::recorded(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = recording_.find(job_id); it != recording_.end()) recording_.erase(it);
}

bool InFlightPrints::forget(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return take_unreported(job_id);
}

void InFlightPrints::mark_printed(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  printed_.insert(job_id);
}

bool InFlightPrints::printed(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return printed_.find(job_id) != printed_.end();
}

void InFlightPrints::removal_began(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  removing_.insert(job_id);
}

void InFlightPrints::removal_ended(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = removing_.find(job_id); it != removing_.end()) removing_.erase(it);
}

// Returns a copy, so the caller can iterate without holding the lock.
std::set<std::string, std::less<>> InFlightPrints::removals() {
  std::lock_guard lock(mutex_);
  return {removing_.begin(), removing_.end()};
}

void InFlightPrints::enter() {
  std::lock_guard lock(mutex_);
  // The old token stays cancelled after the count reaches zero, so each 0→1 step makes a new one.
  // For enter, enter, leave, leave, the token is made at the first enter and cancelled at the
  // second leave.
  if (active_++ == 0) idle_ = runtime::CancelToken();
}

void InFlightPrints::leave() {
  std::lock_guard lock(mutex_);
  if (--active_ == 0) idle_.cancel();
}

bool InFlightPrints::busy() {
  std::lock_guard lock(mutex_);
  return active_ > 0;
}

boost::asio::awaitable<void> InFlightPrints::wait_idle() {
  std::optional<runtime::CancelToken> idle;
  {
    std::lock_guard lock(mutex_);
    if (active_ == 0) co_return;
    idle = idle_;
  }
  co_await idle->cancelled();
}

// Bounded form of `wait_idle`: it returns true at once when nothing is active, and otherwise
// inverts the result of a sleep cut short by the idle token.
boost::asio::awaitable<bool> InFlightPrints::wait_idle_for(
    std::chrono::steady_clock::duration limit) {
  std::optional<runtime::CancelToken> idle;
  {
    std::lock_guard lock(mutex_);
    if (active_ == 0) co_return true;
    idle = idle_;
  }
  const bool timed_out = co_await runtime::sleep_for(limit, *idle);
  co_return !timed_out;
}

// Callers hold `mutex_` already; the mark is removed as it is read.
bool InFlightPrints::take_unreported(std::string_view job_id) {
  auto it = unreported_.find(job_id);
  if (it == unreported_.end()) return false;
  unreported_.erase(it);
  return true;
}

}  // namespace ovra::application
