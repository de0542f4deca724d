/*
 * FakeClock formats its Unix second as RFC 3339 UTC text by splitting it with chrono calendar
 * types into a date and a time of day.
 */
#include "fake_clock.hpp"

#include <chrono>
#include <cstdio>

namespace ovra::application::testing {

std::string FakeClock::now_rfc3339() const {
  using namespace std::chrono;
  const sys_seconds at{seconds(now_unix())};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // The remainder after the day floor gives the time of day. For example, 90061 s is day 1 plus
  // 3661 s, giving 01:01:01.
  const hh_mm_ss time{at - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()),
                static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace ovra::application::testing
