#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::application {

enum class ConnectionState : std::uint8_t { Starting, Online, Polling, Offline, Unauthorized };

std::string_view connection_state_wire(ConnectionState state);

struct AgentStatus {
  ConnectionState state = ConnectionState::Starting;
  std::optional<std::string> station_id;
  std::optional<std::string> last_error;
  std::string since;
  std::optional<std::string> current_job;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct UpdateStatus {
  std::optional<std::string> available;
  bool staged = false;
  bool applying = false;
  std::optional<std::string> last_error;
  std::optional<std::string> notes;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> defer_until;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// One event of the bus: a fixed name and its JSON payload.
struct AgentEvent {
  std::string event;
  nlohmann::json data;
};

// Every key always present, absent values as null.
nlohmann::json status_to_json(const AgentStatus& status);
nlohmann::json update_status_to_json(const UpdateStatus& status);
// {"data":…,"event":…}: the form an event travels in outside the agent.
nlohmann::json event_envelope(const AgentEvent& event);

}  // namespace ovra::application
