#pragma once

// A seeded generator of random JSON for the control socket's fuzz tests.

#include <cmath>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace ovra::testing {

// Random JSON built from the records' own keys and awkward values.
class JsonGen {
 public:
  explicit JsonGen(std::uint32_t seed) : rng_(seed) {}

  nlohmann::json value(int depth) {
    switch (pick(depth > 3 ? 8 : 10)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<std::int64_t>(rng_()) - (std::int64_t{1} << 31);
      case 3:
        return std::uint64_t{rng_()} << pick(40);
      case 4:
        return std::ldexp(static_cast<double>(rng_()) / 7.0, pick(80) - 40);
      case 5:
        return key();
      case 6:
        return text();
      case 7:
        return pick(2) == 0 ? "zpl" : "discarded";
      case 8: {
        nlohmann::json a = nlohmann::json::array();
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default:
        return object(depth);
    }
  }

  // An object of the records' keys with random values.
  nlohmann::json object(int depth) {
    nlohmann::json o = nlohmann::json::object();
    for (int n = pick(5); n > 0; --n) o[key()] = value(depth + 1);
    return o;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

 private:
  std::string key() {
    static const char* keys[] = {"lines",
                                 "printer",
                                 "format",
                                 "until_unix",
                                 "minutes",
                                 "limit",
                                 "outcome",
                                 "station_name",
                                 "poll_interval_secs",
                                 "log_level",
                                 "network_printers",
                                 "job_id",
                                 "name",
                                 "host",
                                 "port",
                                 "kind",
                                 "",
                                 "x"};
    return keys[pick(static_cast<int>(std::size(keys)))];
  }
  std::string text() {
    std::string s;
    for (int n = pick(6); n > 0; --n) s += static_cast<char>(rng_() % 256);
    return s;  // may be invalid UTF-8 when built by hand, as a peer's value could not be
  }
  std::mt19937 rng_;
};

}  // namespace ovra::testing
