#include "ovra/domain/pause.hpp"

#include <limits>

namespace ovra::domain {

std::string pause_line(const Pause& pause) {
  std::string out = pause.paused ? R"({"paused":true)" : R"({"paused":false)";
  if (pause.until_unix) {
    out += R"(,"until_unix":)";
    out += std::to_string(*pause.until_unix);
  }
  out += '}';
  return out;
}

nlohmann::json pause_to_json(const Pause& pause) {
  nlohmann::json value = nlohmann::json::object();
  value["paused"] = pause.paused;
  if (pause.until_unix) value["until_unix"] = *pause.until_unix;
  return value;
}

std::optional<std::chrono::seconds> pause_remaining_secs(const Pause& pause,
                                                         std::int64_t now_unix) {
  if (!pause.until_unix || !pause.paused) return std::nullopt;
  std::int64_t left = 0;
  if (__builtin_sub_overflow(*pause.until_unix, now_unix, &left)) {
    // Subtracting a negative time can only overflow upwards, a positive one only downwards.
    left = now_unix < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return std::chrono::seconds(left > 0 ? left : 0);
}

}  // namespace ovra::domain
