/*
 * Serialises agent status, update status and events to JSON. Every optional field is written as
 * null when absent, so each key is always present.
 */
#include "ovra/application/control/status.hpp"

namespace ovra::application {

namespace {
// Wraps a present value with its own JSON conversion, otherwise null.
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
}  // namespace

std::string_view connection_state_wire(ConnectionState state) {
  switch (state) {
    case ConnectionState::Starting:
      return "starting";
    case ConnectionState::Online:
      return "online";
    case ConnectionState::Polling:
      return "polling";
    case ConnectionState::Offline:
      return "offline";
    case ConnectionState::Unauthorized:
      return "unauthorized";
  }
  // Reached only for a value outside the listed enumerators.
  return "starting";
}

nlohmann::json status_to_json(const AgentStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["state"] = connection_state_wire(status.state);
  out["station_id"] = optional_json(status.station_id);
  out["last_error"] = optional_json(status.last_error);
  out["since"] = status.since;
  out["current_job"] = optional_json(status.current_job);
  return out;
}

nlohmann::json update_status_to_json(const UpdateStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["available"] = optional_json(status.available);
  // staged and applying are plain flags, so they are written directly rather than through
  // optional_json.
  out["staged"] = status.staged;
  out["applying"] = status.applying;
  out["last_error"] = optional_json(status.last_error);
  out["notes"] = optional_json(status.notes);
  out["sha256"] = optional_json(status.sha256);
  out["size"] = optional_json(status.size);
  out["defer_until"] = optional_json(status.defer_until);
  return out;
}

// The envelope carries the event name and its data under two fixed keys.
nlohmann::json event_envelope(const AgentEvent& event) {
  return nlohmann::json{{"event", event.event}, {"data", event.data}};
}

}  // namespace ovra::application
