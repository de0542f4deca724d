/*
 * Holds the agent's shared control state. Connection and update status sit behind mutexes, and the
 * pause is a watch value whose changes are written through the pause disk lane. Each change that
 * alters a value is broadcast on the event bus as an event name plus JSON. set_pause and
 * expire_pause check the io thread and serialise on pause_lock_, and apply_pause saves or clears
 * the stored pause before sending it to watchers. At construction the saved pause is loaded
 * synchronously and kept only if still in force.
 */
#include "ovra/application/control/control.hpp"

#include <limits>
#include <utility>

#include "ovra/application/control/events.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/shield.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::control";

// A pause is in force when set and either open-ended or before its end; e.g. until 100 holds at
// now 99 and lapses at now 100.
bool pause_in_force(const domain::Pause& pause, std::int64_t now) {
  return pause.paused && (!pause.until_unix || now < *pause.until_unix);
}

// Adds without wrapping, clamping to the int64 limit on the side of b's sign; e.g. max minus 10
// plus 60 gives max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Through the lane: a pause that an earlier pass is still saving is the one this pass starts
// with.
std::optional<domain::Pause> saved_pause(const PauseDisk& disk) {
  return disk.run_and_wait([](PauseStore& store) { return store.load(); });
}

// A saved pause that has already lapsed is dropped, so a restart then begins unpaused.
domain::Pause initial_pause(const std::optional<domain::Pause>& saved, Clock& clock) {
  if (saved && pause_in_force(*saved, clock.now_unix())) return *saved;
  return domain::Pause{};
}
}  // namespace

// A missing length gives an open-ended pause; e.g. now 1000 with 300 s gives until 1300.
domain::Pause pause_until(std::int64_t now_unix, std::optional<std::chrono::seconds> length) {
  domain::Pause pause{true, std::nullopt};
  if (length) pause.until_unix = saturating_add(now_unix, length->count());
  return pause;
}

Control::Control(std::shared_ptr<PauseStore> pause_store, std::shared_ptr<Clock> clock,
                 BlockingExecutor disk)
    : Control(std::make_shared<PauseDisk>(std::move(pause_store), disk), std::move(clock)) {}

// Loads the saved pause through the lane, blocking, before delegating, so initial_pause can judge
// it with the clock.
Control::Control(std::shared_ptr<PauseDisk> pause_store, std::shared_ptr<Clock> clock)
    : Control(pause_store, clock, saved_pause(*pause_store)) {}

// Status starts as Starting, with the construction time as since; the event bus is sized by
// kEventBusCapacity.
Control::Control(std::shared_ptr<PauseDisk> pause_store, std::shared_ptr<Clock> clock,
                 std::optional<domain::Pause> saved)
    : status_value_{ConnectionState::Starting, std::nullopt, std::nullopt, clock->now_rfc3339(),
                    std::nullopt},
      pause_value_(initial_pause(saved, *clock)),
      event_sender_(kEventBusCapacity),
      pause_store_(std::move(pause_store)),
      clock_(std::move(clock)) {}

AgentStatus Control::agent_status() const {
  std::shared_lock lock(status_mutex_);
  return status_value_;
}

domain::Pause Control::pause_state() const { return pause_value_.borrow(); }

// A timed pause past its end reads as not paused here, even before expire_pause lifts it.
bool Control::is_paused() const {
  const auto pause = pause_value_.borrow();
  if (!pause.paused) return false;
  return pause_in_force(pause, clock_->now_unix());
}

std::int64_t Control::control_now() const { return clock_->now_unix(); }

UpdateStatus Control::update_status() const {
  std::lock_guard lock(update_mutex_);
  return update_value_;
}

// Without a defer time an update is due at once; otherwise only from that time on.
bool Control::update_due() const {
  const auto status = update_status();
  if (!status.defer_until) return true;
  return clock_->now_unix() >= *status.defer_until;
}

runtime::WatchReceiver<domain::Pause> Control::watch_control() const {
  return pause_value_.subscribe();
}

runtime::BroadcastReceiver<AgentEvent> Control::subscribe_events() const {
  return event_sender_.subscribe();
}

// since changes only with the state, and a missing station_id keeps the old one. last_error is
// always compared and overwritten, so passing none clears it.
void Control::set_connection(ConnectionState state, std::optional<std::string> station_id,
                             std::optional<std::string> last_error) {
  auto since = clock_->now_rfc3339();
  bool changed = false;
  {
    std::unique_lock lock(status_mutex_);
    if (status_value_.state != state) {
      status_value_.state = state;
      status_value_.since = std::move(since);
      changed = true;
    }
    if (station_id && status_value_.station_id != station_id) {
      status_value_.station_id = std::move(station_id);
      changed = true;
    }
    if (status_value_.last_error != last_error) {
      status_value_.last_error = std::move(last_error);
      changed = true;
    }
  }
  // Emitted after the lock is released, because agent_status takes the same mutex again.
  if (changed) emit_event(events::kStatusChanged, status_to_json(agent_status()));
}

void Control::set_current_job(std::optional<std::string> job_id) {
  bool changed = false;
  {
    std::unique_lock lock(status_mutex_);
    if (status_value_.current_job != job_id) {
      status_value_.current_job = std::move(job_id);
      changed = true;
    }
  }
  if (changed) emit_event(events::kStatusChanged, status_to_json(agent_status()));
}

// Shielded so that once the lock is held, the save and the in-memory change finish together even
// if the caller is cancelled.
boost::asio::awaitable<void> Control::set_pause(domain::Pause pause) {
  io_thread_.check();
  auto lock = co_await pause_lock_.lock();
  auto apply = runtime::shielded(apply_pause(std::move(pause)));
  co_await std::move(apply);
}

// Caller holds pause_lock_ and shields the call: a pause saved must also be the one in force.
boost::asio::awaitable<void> Control::apply_pause(domain::Pause pause) {
  if (pause.paused) {
    auto saving = pause_store_->run([pause](PauseStore& store) { return store.save(pause); });
    if (auto saved = co_await std::move(saving); !saved) {
      // A failed save is only logged; the pause still takes effect in memory and is announced.
      log::warn(kTarget, "falha ao gravar pausa", {{"error", saved.error().to_string()}});
    }
  } else {
    auto clearing = pause_store_->run([](PauseStore& store) { store.clear(); });
    co_await std::move(clearing);
  }
  // Watchers get the new value before the event is broadcast.
  pause_value_.send(pause);
  emit_event(events::kPauseChanged, domain::pause_to_json(pause));
}

boost::asio::awaitable<domain::Pause> Control::pause_for(
    std::optional<std::chrono::seconds> length) {
  auto pause = pause_until(control_now(), length);
  auto set = set_pause(pause);
  co_await std::move(set);
  co_return pause;
}

boost::asio::awaitable<domain::Pause> Control::resume_printing() {
  domain::Pause pause{};
  auto set = set_pause(pause);
  co_await std::move(set);
  co_return pause;
}

boost::asio::awaitable<void> Control::expire_pause() {
  io_thread_.check();
  // An unlocked first look, so the common case of no timed pause returns without waiting on the
  // lock.
  if (const auto now = pause_value_.borrow(); !now.paused || !now.until_unix) co_return;
  // Checked again under the lock: a pause an operator sets meanwhile must not be lifted with the
  // old one.
  auto lock = co_await pause_lock_.lock();
  const auto pause = pause_value_.borrow();
  if (!pause.paused || !pause.until_unix) co_return;
  if (clock_->now_unix() >= *pause.until_unix) {
    // The lift goes through apply_pause, so the cleared pause is stored and announced like a
    // resume.
    auto lift = runtime::shielded(apply_pause(domain::Pause{}));
    co_await std::move(lift);
  }
}

void Control::set_update_status(UpdateStatus status) {
  {
    std::lock_guard lock(update_mutex_);
    // An identical status sends no event.
    if (update_value_ == status) return;
    update_value_ = status;
  }
  emit_event(events::kUpdateChanged, update_status_to_json(status));
}

// Keeps the other fields and replaces only the deferral; passing none removes it, making
// update_due true.
void Control::defer_update(std::optional<std::int64_t> until_unix) {
  auto status = update_status();
  status.defer_until = until_unix;
  set_update_status(std::move(status));
}

void Control::emit_event(std::string_view event, nlohmann::json data) {
  event_sender_.send(AgentEvent{std::string(event), std::move(data)});
}

void Control::request_reconnect() { reconnect_signal_.notify_one(); }

boost::asio::awaitable<void> Control::reconnect_requested() {
  co_await reconnect_signal_.notified();
}

void Control::retry_now() { retry_signal_.notify_waiters(); }

boost::asio::awaitable<void> Control::retry_requested() { co_await retry_signal_.notified(); }

}  // namespace ovra::application
