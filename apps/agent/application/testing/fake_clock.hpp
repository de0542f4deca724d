#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ovra/application/ports/clock.hpp"

namespace ovra::application::testing {

// A clock that moves only when told to. Its text form is the Unix second in RFC 3339.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t now = 1'700'000'000) : now_(now) {}

  std::string now_rfc3339() const override;
  std::int64_t now_unix() const override { return now_.load(); }

  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace ovra::application::testing
