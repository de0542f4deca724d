#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ovra/domain/ws_message.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

namespace agent_message = domain::agent_message;
namespace server_message = domain::server_message;
using AgentMessage = domain::AgentMessage;
using ServerMessage = domain::ServerMessage;

// Where a connection's reader hands on what it reads, in the order it came off the socket.
class WsSink {
 public:
  virtual ~WsSink() = default;

  // Hands on a message once there is room for it; false when nobody takes what the reader reads
  // any more (it then stops).
  virtual boost::asio::awaitable<bool> message(ServerMessage message) = 0;
  // A pong's payload. Never waits: pongs are handed on from inside a read.
  virtual void pong(std::string payload) = 0;
  // The connection ended, with the reason's display text; the last call.
  virtual void end(std::string error) = 0;
};

// An open WebSocket connection: one task writes, one task reads. Errors are display texts;
// after one the connection is dropped.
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
  // The connection's one reader, run by a task of its own: reads until the connection ends,
  // handing every message and pong to `sink` in the order they came, then the end. Pings are
  // answered and unreadable frames skipped on the way. Called once; it holds what it needs, so
  // the connection may be dropped or closed while it runs, which ends it.
  virtual boost::asio::awaitable<void> read(std::shared_ptr<WsSink> sink) = 0;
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
