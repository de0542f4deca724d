/*
 * Checks write_compact on nlohmann values. Object keys come out in byte order at every level and
 * integers keep their full 64-bit range. Floats take the shortest form that reads back, with `.0`
 * on whole numbers (1e15 stays decimal, 1e16 takes an exponent). Infinity and NaN become null, and
 * only quote, backslash and control bytes are escaped.
 */
#include "ovra/domain/json_write.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ovra::domain::json {
namespace {

TEST(JsonWrite, CompactForm) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* expected;
  };
  // `Z` (0x5A) sorts before `a`, and é, whose first byte is 0xC3, after both; invalid UTF-8
  // becomes EF BF BD.
  const Case cases[] = {
      {"keys in byte order, nested", nlohmann::json{{"b", 1}, {"a", {{"é", true}, {"Z", nullptr}}}},
       R"({"a":{"Z":null,"é":true},"b":1})"},
      {"integers at the edges",
       nlohmann::json::array({std::numeric_limits<std::uint64_t>::max(),
                              std::numeric_limits<std::int64_t>::min(), 0}),
       "[18446744073709551615,-9223372036854775808,0]"},
      {"floats in shortest round-trip form",
       nlohmann::json::array({2.0, 100.0, 1.5, 1e20, 1e16, 1e15, -0.5, 1e-7}),
       "[2.0,100.0,1.5,1e20,1e16,1000000000000000.0,-0.5,1e-7]"},
      {"no JSON form for these",
       nlohmann::json::array(
           {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}),
       "[null,null]"},
      {"escapes: quote, backslash, control characters only",
       std::string("\"\\\b\f\n\r\t\x01\x1f\x7f") + "é",
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\""},
      {"invalid UTF-8 replaced", std::string("a\xff"), "\"a\xEF\xBF\xBD\""},
      {"empty containers",
       nlohmann::json{{"a", nlohmann::json::array()}, {"o", nlohmann::json::object()}},
       R"({"a":[],"o":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace ovra::domain::json
