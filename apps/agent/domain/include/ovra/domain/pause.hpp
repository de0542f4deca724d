#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::domain {

// The operator's pause of printing; `until_unix` absent means a pause without end.
struct Pause {
  bool paused = false;
  std::optional<std::int64_t> until_unix;

  friend bool operator==(const Pause&, const Pause&) = default;
};

// Compact JSON text: {"paused":true} or {"paused":true,"until_unix":N}.
std::string pause_line(const Pause& pause);

// The same keys as a JSON value (payload of pause.changed).
nlohmann::json pause_to_json(const Pause& pause);

// Reads a pause from JSON text; the error is the reader's message.
[[nodiscard]] std::expected<Pause, std::string> read_pause(std::string_view text);

// Time left of a pause in force at `now_unix`; none for a pause without end or not paused.
std::optional<std::chrono::seconds> pause_remaining_secs(const Pause& pause, std::int64_t now_unix);

}  // namespace ovra::domain
