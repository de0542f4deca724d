#include "ovra/application/settings.hpp"

#include <algorithm>
#include <limits>

namespace ovra::application {

AgentSettings::Duration poll_interval_from_secs(std::uint64_t secs) {
  using Rep = AgentSettings::Duration::rep;
  // Bounded so that the conversion to milliseconds cannot overflow.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1000);
  const auto bounded = std::clamp<std::uint64_t>(secs, 1, kMaxSecs);
  return std::chrono::duration_cast<AgentSettings::Duration>(
      std::chrono::seconds(static_cast<Rep>(bounded)));
}

}  // namespace ovra::application
