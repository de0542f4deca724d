#pragma once

// The tray icon's menu, built from a snapshot, and what its items do.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ovra/desktop/bridge_state.hpp"
#include "ovra/desktop/menu_model.hpp"
#include "ovra/ipc_methods/methods.hpp"

namespace ovra::desktop {

struct DesktopApp;

[[nodiscard]] Menu build_tray_menu(const Snapshot& snapshot);

// A click on the item `id`: window changes at once, pipe calls as tray actions.
void on_menu_event(const DesktopApp& app, std::string_view id);

// One pipe call in the background, not awaited; a failure shows a notification.
void spawn_tray_action(const DesktopApp& app, ipc_methods::Method method, nlohmann::json params);
[[nodiscard]] asio::awaitable<void> run_tray_action(DesktopApp app, ipc_methods::Method method,
                                                    nlohmann::json params);

// The notification of a failed tray action: title and body.
struct ActionNotice {
  std::string title;
  std::string body;
  friend bool operator==(const ActionNotice&, const ActionNotice&) = default;
};
[[nodiscard]] ActionNotice action_failure_notice(ipc_methods::Method method,
                                                 const RemoteError& error);

}  // namespace ovra::desktop
