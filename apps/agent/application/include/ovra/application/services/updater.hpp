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
#include "ovra/runtime/time_source.hpp"

namespace ovra::application {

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
  // The schedule is kept as points of this time source.
  std::shared_ptr<runtime::TimeSource> time;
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
