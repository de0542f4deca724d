#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/agent/queue_view.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/updater.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"

namespace ovra::application {

// The updater's sense of time: its schedule is kept as points of this clock, so tests move it
// by hand instead of waiting.
class UpdaterTime {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~UpdaterTime() = default;
  virtual clock::time_point now() const = 0;
  // Completes once now() has reached `when`; may be raced with `||` (loses nothing).
  virtual boost::asio::awaitable<void> wait_until(clock::time_point when) = 0;
};

// The steady clock and Asio timers.
std::shared_ptr<UpdaterTime> steady_updater_time();

struct UpdaterSettings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(60)};
  std::chrono::milliseconds interval{std::chrono::seconds(3600)};
  std::chrono::milliseconds idle_sleep{std::chrono::seconds(10)};
  // The program's own version: what is pruned, and what a release must be newer than.
  std::string running_version;
};

struct UpdaterDeps {
  std::shared_ptr<Control> control;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<ApiClient> api;
  // Raised by the transport on the service's update.check.
  std::shared_ptr<runtime::Notify> check_now;
  // True when no job is printing and the local queue is empty.
  std::function<boost::asio::awaitable<bool>()> is_idle;
  std::shared_ptr<UpdaterTime> time;
};

// No current job and an empty queue view.
boost::asio::awaitable<bool> is_idle_for_update(std::shared_ptr<Control> control,
                                                std::shared_ptr<QueueSnapshot> queue);

// Checks on its schedule and on request, takes the announced releases, stages what it accepts
// and starts the installation when the agent is idle and the update is not deferred. Ends when
// `shutdown` is cancelled (a download under way is abandoned) or the release channel is closed.
boost::asio::awaitable<void> run_updater(UpdaterDeps deps, UpdaterSettings settings,
                                         UpdateReceiver releases, runtime::CancelToken shutdown);

}  // namespace ovra::application
