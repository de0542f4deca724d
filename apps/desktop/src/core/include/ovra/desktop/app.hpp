#pragma once

// The core's application handle: the shared states and the shell's seams, shared by the bridge
// task, the tray and its actions. Copies are cheap and share everything.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "ovra/desktop/bridge_state.hpp"
#include "ovra/desktop/clock.hpp"
#include "ovra/desktop/notifier.hpp"
#include "ovra/desktop/sinks.hpp"
#include "ovra/desktop/tray.hpp"

namespace ovra::desktop {

struct DesktopApp {
  asio::any_io_executor executor;  // the runtime the tasks and tray actions run on
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<TrayCache> tray_cache;
  std::shared_ptr<FrontendSink> frontend;
  std::shared_ptr<NotificationSink> notifications;
  std::shared_ptr<TrayHost> tray;
  std::shared_ptr<WindowActions> windows;
};

// The bridge task: keeps one subscribed link to the agent, the snapshot, the tray, the front end
// and the notifications up to date, reconnecting after 1, 2, 4, 8, 10, 10, … s. Never returns.
[[nodiscard]] asio::awaitable<void> run_bridge(DesktopApp app);

}  // namespace ovra::desktop
