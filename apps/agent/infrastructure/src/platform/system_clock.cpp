/*
 * Gives the real-time clock as Unix seconds or as RFC 3339 text in UTC. format_rfc3339 splits the
 * seconds into whole days and the seconds of the day, and civil_from_days turns the days into a
 * year, month and day. Any fraction is printed with its trailing zeros cut off. Both SystemClock
 * methods read the clock through read_realtime.
 */
#include "ovra/infrastructure/platform/system_clock.hpp"

#include <fmt/format.h>
#include <time.h>

namespace ovra::infrastructure {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

timespec read_realtime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = unix_seconds / kDay;
  // The % operator truncates toward zero, so negative times are corrected below. For -1 s, days
  // becomes -1 and secs_of_day 86399, which gives 1969-12-31T23:59:59Z.
  std::int64_t secs_of_day = unix_seconds % kDay;
  if (secs_of_day < 0) {
    secs_of_day += kDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // Years that do not fit four digits give an empty string rather than malformed text.
  if (date.year < 0 || date.year > 9999) return {};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                  secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Example: 500000000 ns prints as "500000000" and is cut to "5", giving ".5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string SystemClock::now_rfc3339() const {
  const timespec ts = read_realtime();
  return format_rfc3339(static_cast<std::int64_t>(ts.tv_sec),
                        static_cast<std::uint32_t>(ts.tv_nsec));
}

std::int64_t SystemClock::now_unix() const {
  return static_cast<std::int64_t>(read_realtime().tv_sec);
}

}  // namespace ovra::infrastructure
