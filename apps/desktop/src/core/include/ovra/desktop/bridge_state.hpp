#pragma once

// The desktop program's picture of the agent (written by the bridge task only, read by the
// commands and the tray) and the one-shot request the commands and tray actions send.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovra/ipc_client/client.hpp"

namespace ovra::desktop {

namespace asio = boost::asio;
using ipc_client::RemoteError;

struct Snapshot {
  bool linked = false;                   // the bridge's four opening calls succeeded
  bool can_mutate = false;               // the agent grants this user its privileged methods
  std::optional<std::string> error;      // what ended the last link; none while linked
  std::optional<nlohmann::json> status;  // the last `status` result, as received
  std::vector<nlohmann::json> printers;  // the last printer records, as received
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class Bridge {
 public:
  explicit Bridge(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  [[nodiscard]] const std::string& socket_path() const noexcept { return socket_path_; }

  // A copy taken under the snapshot's lock.
  [[nodiscard]] Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return snap_;
  }
  // Runs `f` on the snapshot under its lock; `f` must not wait, call the agent or the shell.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const Snapshot&>(snap_));
  }
  // For the bridge task only: changes the snapshot under its lock and returns a copy of it.
  template <class F>
  Snapshot update(F&& f) {
    std::lock_guard lock(mu_);
    std::forward<F>(f)(snap_);
    return snap_;
  }

 private:
  const std::string socket_path_;
  mutable std::mutex mu_;  // "snapshot"
  Snapshot snap_;
};

// One request on a connection of its own, closed when the call ends; never subscribed.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, RemoteError>> bridge_call(
    std::string socket_path, std::string method, nlohmann::json params);

}  // namespace ovra::desktop
