#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovra::application {

// Settings of one pass of the run loop. Every duration the agent's tasks wait for comes from
// here, so tests can shrink them.
struct AgentSettings {
  using Duration = std::chrono::milliseconds;

  std::string station_name;
  Duration poll_interval = std::chrono::seconds(15);
  Duration heartbeat_interval = std::chrono::seconds(30);
  Duration scan_interval = std::chrono::seconds(60);
  Duration retry_delay = std::chrono::seconds(5);
  Duration update_first_delay = std::chrono::seconds(60);
  Duration update_interval = std::chrono::seconds(3600);
  Duration update_idle_sleep = std::chrono::seconds(10);
  // How long agent_run waits for its tasks once the pass's token is cancelled.
  Duration join_limit = std::chrono::seconds(10);
  // The worker's sleep while paused without an end.
  Duration pause_idle_wait = std::chrono::seconds(3600);
};

// The longest polling interval a configuration change accepts.
inline constexpr std::uint64_t kPollIntervalMaxSecs = 3600;

// The configuration's poll_interval_secs, held within 1 to kPollIntervalMaxSecs (0 is read as 1).
AgentSettings::Duration poll_interval_from_secs(std::uint64_t secs);

}  // namespace ovra::application
