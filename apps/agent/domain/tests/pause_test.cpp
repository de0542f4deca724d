/*
 * Tests Pause, a paused flag with an optional until_unix in seconds. pause_line and pause_to_json
 * write the same compact object, adding until_unix only when it is set. read_pause reads it back
 * from that object or from an array of one or two elements, and refuses anything else with a
 * positioned message. pause_remaining_secs gives the seconds left, or nothing when not paused or
 * without an end, clamped so it never wraps or goes negative.
 */
#include "ovra/domain/pause.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ovra::domain {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Each written line must also read back to the same Pause, including kMin.
TEST(PauseTest, LineAndValueWriteUntilOnlyWhenPresent) {
  const std::vector<std::pair<Pause, std::string>> cases = {
      {{true, std::nullopt}, R"({"paused":true})"},
      {{false, std::nullopt}, R"({"paused":false})"},
      {{true, 1714557600}, R"({"paused":true,"until_unix":1714557600})"},
      {{true, -5}, R"({"paused":true,"until_unix":-5})"},
      {{true, kMin}, R"({"paused":true,"until_unix":-9223372036854775808})"},
  };
  for (const auto& [pause, line] : cases) {
    EXPECT_EQ(pause_line(pause), line);
    EXPECT_EQ(pause_to_json(pause).dump(), line);
    auto back = read_pause(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, pause);
  }
}

// Accepted: a null until_unix read as absent, members in either order with whitespace around them,
// unknown members of any shape ignored, and the array forms [paused] and [paused, until].
TEST(PauseTest, ReaderAcceptsTheDocumentedForms) {
  const std::vector<std::pair<std::string, Pause>> cases = {
      {R"({"paused":true,"until_unix":null})", {true, std::nullopt}},
      {R"( {"until_unix":7,"paused":true} )"
       "\n",
       {true, 7}},
      {R"({"paused":true,"note":{"a":[1,2]},"x":null})", {true, std::nullopt}},
      {R"([true])", {true, std::nullopt}},
      {R"([false,9223372036854775807])", {false, kMax}},
      {R"({"paused":true,"until_unix":-9223372036854775808})", {true, kMin}},
  };
  for (const auto& [text, pause] : cases) {
    auto read = read_pause(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, pause) << text;
  }
}

// Refused: wrong types, a missing paused, an integer one past the i64 maximum, repeated keys,
// trailing text, arrays of the wrong length, a bare boolean and a text cut short.
TEST(PauseTest, ReaderRefusesWhatIsNotAPause) {
  const std::vector<std::string> cases = {
      "",
      "{}",
      R"({"until_unix":5})",
      R"({"paused":"true"})",
      R"({"paused":null})",
      R"({"paused":true,"until_unix":1.5})",
      R"({"paused":true,"until_unix":"5"})",
      R"({"paused":true,"until_unix":9223372036854775808})",
      R"({"paused":true,"paused":false})",
      R"({"paused":true,"until_unix":null,"until_unix":1})",
      R"({"paused":true} x)",
      R"([])",
      R"([true,1,2])",
      R"(true)",
      R"({"paused":true)",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_pause(text).has_value()) << text;
  // `{"paused":true,"until_unix":` is 28 bytes, so the 19 digits end at column 47.
  EXPECT_EQ(read_pause(R"({"paused":true,"until_unix":9223372036854775808})").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47");
  // The missing field is reported at the closing brace, column 2, before the trailing x is
  // reached.
  EXPECT_EQ(read_pause(R"({} x)").error(), "missing field `paused` at line 1 column 2");
  // A broken-off file still shows the error met before the break.
  EXPECT_EQ(read_pause(R"({"paused":true,"paused")").error(),
            "duplicate field `paused` at line 1 column 23");
  EXPECT_EQ(read_pause(R"({"until_unix":"x",)").error(),
            "invalid type: string \"x\", expected i64 at line 1 column 17");
  EXPECT_EQ(read_pause(R"({"paused":true,"until_unix":)").error(),
            "EOF while parsing a value at line 1 column 28");
  // After [paused, until] the array must close, so the comma at column 8 counts as trailing
  // characters.
  EXPECT_EQ(read_pause(R"([true,5,)").error(), "trailing characters at line 1 column 8");
  auto missing = read_pause("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("paused"), std::string::npos);
}

TEST(PauseTest, RemainingSecondsSaturate) {
  struct Case {
    Pause pause;
    std::int64_t now;
    std::optional<std::int64_t> left;
  };
  // The result is until minus now, clamped to [0, kMax]. kMax - (-1) and 0 - kMin both exceed kMax
  // and give kMax, while kMin - 1 falls below zero and gives 0.
  const std::vector<Case> cases = {
      {{true, 1000}, 1060, 0},  // ended a minute ago
      {{true, 1090}, 1000, 90},
      {{true, 1000}, 1000, 0},
      {{true, std::nullopt}, 1000, std::nullopt},
      {{false, 2000}, 1000, std::nullopt},
      {{true, kMax}, -1, kMax},  // would wrap to a negative number
      {{true, 0}, kMin, kMax},
      {{true, kMin}, 1, 0},
  };
  for (const auto& c : cases) {
    auto left = pause_remaining_secs(c.pause, c.now);
    // Presence is compared first with ASSERT, so *c.left is only read when both sides hold a
    // value.
    ASSERT_EQ(left.has_value(), c.left.has_value()) << pause_line(c.pause) << " at " << c.now;
    if (left) {
      EXPECT_EQ(left->count(), *c.left) << pause_line(c.pause) << " at " << c.now;
    }
  }
}

}  // namespace
}  // namespace ovra::domain
