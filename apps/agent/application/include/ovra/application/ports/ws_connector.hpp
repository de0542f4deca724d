#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/ws_message.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

namespace agent_message = domain::agent_message;
namespace server_message = domain::server_message;
using AgentMessage = domain::AgentMessage;
using ServerMessage = domain::ServerMessage;

// An open WebSocket connection, used by one task at a time. Errors are display texts; after
// one the connection is dropped.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Writes one text frame. A cancelled `cancel` abandons the write and breaks the connection
  // (a half-written frame cannot be taken back).
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(
      AgentMessage message, runtime::CancelToken cancel) = 0;
  // Writes a ping frame carrying `payload`, bounded like send(). The peer reads frames in
  // order, so its pong proves that everything written before the ping reached it.
  virtual boost::asio::awaitable<std::expected<void, std::string>> ping(
      std::string payload, runtime::CancelToken cancel) = 0;
  // Completes when recv() has something to take (a frame, or the end of the connection);
  // takes nothing, so it can be raced against other waits.
  virtual boost::asio::awaitable<void> readable() = 0;
  // Whether readable() would complete at once.
  virtual bool readable_now() const = 0;
  // The next message; none after a ping was answered, a pong was taken or an unreadable frame
  // was skipped.
  virtual boost::asio::awaitable<std::expected<std::optional<ServerMessage>, std::string>>
  recv() = 0;
  // The payloads of the pongs received since the last call, oldest first (the latest few when
  // many came). recv() returns, with no message, after a pong arrived.
  virtual std::vector<std::string> take_pongs() = 0;
  // Sends a close frame (bounded by the connection's own limit); the connection is not used
  // afterwards.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Opens the transport's WebSocket connection. Shared; may be used from any task.
class WsConnector {
 public:
  virtual ~WsConnector() = default;

  // Gives up, with an error, once `cancel` is cancelled.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      std::string url, runtime::CancelToken cancel) = 0;
};

}  // namespace ovra::application
