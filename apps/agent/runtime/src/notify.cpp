/*
 * A single-permit notification built on detail::park. notify_one hands the permit to one parked
 * waiter or stores it for the next notified(). notify_waiters wakes only the waiters already
 * parked and stores nothing.
 */
#include "ovra/runtime/notify.hpp"

namespace ovra::runtime {
namespace {

using State = Notify::State;

// Caller holds s.mu.
void notify_one_locked(State& s) {
  // The permit is a bool, so several notify_one calls with no waiter still let only one later wait
  // through.
  if (!s.waiters.wake_one_with_permit()) s.permit = true;
}

bool take_permit(State& s) {
  if (!s.permit) return false;
  s.permit = false;
  return true;
}

asio::awaitable<void> wait_notified(std::shared_ptr<State> state) {
  auto wait = detail::park(state, &State::waiters, take_permit, std::nullopt, notify_one_locked);
  co_await std::move(wait);
}

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mu);
  notify_one_locked(*state_);
}

void Notify::notify_waiters() const {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all();
}

asio::awaitable<void> Notify::notified() const { return wait_notified(state_); }

}  // namespace ovra::runtime
