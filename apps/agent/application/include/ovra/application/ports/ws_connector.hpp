#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::application {

// What the transport hands to the connection to be sent.
namespace agent_message {
struct Hello {
  std::string version;
  std::string os;
  std::string platform;
  std::string station_name;
  std::vector<domain::PrinterInfo> printers;
};
struct Heartbeat {
  std::string at;
};
struct PrintersUpdate {
  std::vector<domain::PrinterInfo> printers;
};
struct Report {
  domain::JobReport report;
};
}  // namespace agent_message
using AgentMessage = std::variant<agent_message::Hello, agent_message::Heartbeat,
                                  agent_message::PrintersUpdate, agent_message::Report>;

// What the service sends.
namespace server_message {
struct JobNew {
  domain::Job job;
};
struct JobCancel {
  std::string id;
};
struct AgentUpdate {
  domain::Release release;
};
struct UpdateCheck {};
struct Unknown {};
}  // namespace server_message
using ServerMessage =
    std::variant<server_message::JobNew, server_message::JobCancel, server_message::AgentUpdate,
                 server_message::UpdateCheck, server_message::Unknown>;

// An open WebSocket connection, used by one task at a time. Errors are display texts.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  virtual boost::asio::awaitable<std::expected<void, std::string>> send(
      const AgentMessage& message) = 0;
  // None after a ping was answered. Safe to abandon at any suspension point.
  virtual boost::asio::awaitable<std::expected<std::optional<ServerMessage>, std::string>>
  recv() = 0;
  // Sends a close frame; the connection is not used afterwards.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Opens the transport's WebSocket connection.
class WsConnector {
 public:
  virtual ~WsConnector() = default;

  virtual boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      std::string url) = 0;
};

}  // namespace ovra::application
