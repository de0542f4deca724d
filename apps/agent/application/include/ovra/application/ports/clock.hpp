#pragma once

#include <cstdint>
#include <string>

namespace ovra::application {

// Wall-clock time for time stamps (queue entries, history lines, events). A port so that tests
// can pin the time.
class Clock {
 public:
  virtual ~Clock() = default;

  // RFC 3339 in UTC with "Z", whole seconds plus a trimmed fraction only when it is not zero.
  virtual std::string now_rfc3339() const = 0;
  // Whole seconds since the Unix epoch, rounded down.
  virtual std::int64_t now_unix() const = 0;
};

}  // namespace ovra::application
