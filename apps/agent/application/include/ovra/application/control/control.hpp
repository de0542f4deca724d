#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ovra/application/agent/async_mutex.hpp"
#include "ovra/application/agent/io_thread.hpp"
#include "ovra/application/control/status.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/pause_store.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/domain/pause.hpp"
#include "ovra/runtime/broadcast.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application {

inline constexpr std::size_t kEventBusCapacity = 256;

// The agent's shared control state: connection status, pause, update status, the reconnect and
// retry signals and the event bus. The pause setters save on the pause store's lane and belong
// to the io thread; every other operation may be called from any thread.
class Control {
 public:
  // Reads the saved pause once, here, on the store's lane after whatever it already holds; the
  // calling thread waits for it (never a thread of the blocking pool).
  Control(std::shared_ptr<PauseStore> pause_store, std::shared_ptr<Clock> clock,
          BlockingExecutor disk);
  // On a lane that outlives this control state (one per process, shared by the run loop's
  // passes), so two passes never write the pause at once.
  Control(std::shared_ptr<PauseDisk> pause_store, std::shared_ptr<Clock> clock);
  // The same with the saved pause already read from that lane (by an awaiting caller).
  Control(std::shared_ptr<PauseDisk> pause_store, std::shared_ptr<Clock> clock,
          std::optional<domain::Pause> saved);

  AgentStatus agent_status() const;
  domain::Pause pause_state() const;
  bool is_paused() const;
  std::int64_t control_now() const;
  UpdateStatus update_status() const;
  bool update_due() const;

  runtime::WatchReceiver<domain::Pause> watch_control() const;
  runtime::BroadcastReceiver<AgentEvent> subscribe_events() const;

  void set_connection(ConnectionState state, std::optional<std::string> station_id,
                      std::optional<std::string> last_error);
  void set_current_job(std::optional<std::string> job_id);
  // Saved (or cleared) before the watchers and the bus hear of it; pause changes apply one at a
  // time, in call order.
  boost::asio::awaitable<void> set_pause(domain::Pause pause);
  boost::asio::awaitable<domain::Pause> pause_for(std::optional<std::chrono::seconds> length);
  boost::asio::awaitable<domain::Pause> resume_printing();
  boost::asio::awaitable<void> expire_pause();
  void set_update_status(UpdateStatus status);
  void defer_update(std::optional<std::int64_t> until_unix);
  void emit_event(std::string_view event, nlohmann::json data);

  void request_reconnect();
  boost::asio::awaitable<void> reconnect_requested();
  void retry_now();
  // Completes on the next retry_now; nothing is stored for later waits.
  boost::asio::awaitable<void> retry_requested();

 private:
  mutable std::shared_mutex status_mutex_;
  AgentStatus status_value_;
  runtime::Watch<domain::Pause> pause_value_;
  mutable runtime::Broadcast<AgentEvent> event_sender_;
  std::shared_ptr<PauseDisk> pause_store_;
  std::shared_ptr<Clock> clock_;
  runtime::Notify reconnect_signal_;
  runtime::Notify retry_signal_;
  mutable std::mutex update_mutex_;
  UpdateStatus update_value_;
  boost::asio::awaitable<void> apply_pause(domain::Pause pause);
  AsyncMutex pause_lock_;
  IoThreadAffinity io_thread_;
};

// until_unix = now + length, bounded to the signed 64-bit range.
domain::Pause pause_until(std::int64_t now_unix, std::optional<std::chrono::seconds> length);

}  // namespace ovra::application
