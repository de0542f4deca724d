#pragma once

#include <cstdint>
#include <string>

#include "ovra/application/ports/clock.hpp"

namespace ovra::infrastructure {

// The real clock (CLOCK_REALTIME). Stateless; usable from any thread.
class SystemClock final : public application::Clock {
 public:
  std::string now_rfc3339() const override;
  std::int64_t now_unix() const override;
};

// RFC 3339 text in UTC of a moment given as Unix seconds plus nanoseconds (0..999999999): a
// fraction of one to nine digits only when the nanoseconds are not zero; the empty text when the
// year does not fit in four digits.
std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace ovra::infrastructure
