#pragma once

// The control socket's server: a Unix stream socket that answers one JSON request per line.
// Rights are fixed when a client connects; each connection has a reader (this task), a writer
// that writes whole lines in queue order, and, once subscribed, an event forwarder. Everything
// runs on the io thread; the methods themselves sit behind MethodDispatcher.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ovra/application/control/status.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/presentation/ipc/protocol.hpp"
#include "ovra/runtime/broadcast.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::presentation::ipc {

// What the agent does with one request; the server has already refused a privileged method to a
// client without rights. The connection reads its next line only after the reply is queued.
class MethodDispatcher {
 public:
  virtual ~MethodDispatcher() = default;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, IpcError>> dispatch(
      std::string method, nlohmann::json params, bool can_mutate) = 0;
};

using EventSource = std::function<runtime::BroadcastReceiver<application::AgentEvent>()>;
// The rights of the client on a connected socket; called once per connection.
using Authorizer = std::function<bool(int socket_fd)>;

// authorize_pipe_client against the operators group.

struct PipeServerSettings {
  // Pause after an accept that failed (out of descriptors, say) before trying again.
  std::chrono::milliseconds accept_retry{100};
  // After shutdown, how long a connection may still take to write what it has queued before
  // it gives up on a client that does not read.
  std::chrono::milliseconds shutdown_grace{2000};
};

struct PipeServerContext {
  std::shared_ptr<MethodDispatcher> dispatcher;
  EventSource subscribe_events;
  runtime::CancelToken shutdown;  // the pass's token
  Authorizer authorize;
  PipeServerSettings settings;
};

// The listening socket file, mode 0666. It is bound and given its mode in a private folder beside
// its place and then linked into place, so no file another account puts there is ever changed; a
// folder where other accounts can replace entries (writable by them without the sticky bit) is
// refused. It listens before it is linked, so a socket found in place always answers: a socket
// file left behind by an agent that is gone (nothing answers on it) is replaced, a live one or a
// file that is not a socket is not. Agents starting at once place their sockets one at a time
// (a lock on the folder); one that finds another placing its socket fails as the place in use. The
// private folder is locked while it exists; such folders killed agents left (ours, unlocked,
// holding nothing or one socket) are removed first. Removed when the listener goes, if the file is
// still this one. `after_bind` runs between bind and the mode (tests race it).
class PipeListener {
 public:
  [[nodiscard]] static std::expected<PipeListener, domain::IoError> open(
      std::string path, const std::function<void()>& after_bind = {});

  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  ~PipeListener();

  int fd() const;
  const std::string& path() const;

  struct State;

 private:
  explicit PipeListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Serves the endpoint until the context's token is cancelled; logs "interface local
// indisponível" and ends when the socket cannot be made.
boost::asio::awaitable<void> serve_pipe(std::string endpoint, PipeServerContext context);
// The accept loop on a listener already made.
boost::asio::awaitable<void> serve_listener(PipeListener listener, PipeServerContext context);

// The restart a successful config.set or printers.install asks for: the flag is set before the
// pass's token is cancelled, so the run loop knows to start again.
struct RestartRequest {
  std::shared_ptr<std::atomic<bool>> flag;
  runtime::CancelToken token;
};
void request_restart(const RestartRequest& restart);
// request_restart after `delay`, from a task of its own; the reply that asked for it is queued
// long before.
void delayed_restart(const boost::asio::any_io_executor& executor, RestartRequest restart,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace ovra::presentation::ipc
