#include "ovra/application/settings.hpp"

#include <algorithm>

namespace ovra::application {

AgentSettings::Duration poll_interval_from_secs(std::uint64_t secs) {
  // A hand-written file may hold any count; the same bounds as a change through the socket keep
  // every later conversion (to the clock's nanoseconds) in range.
  const auto bounded = std::clamp<std::uint64_t>(secs, 1, kPollIntervalMaxSecs);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(bounded));
}

}  // namespace ovra::application
