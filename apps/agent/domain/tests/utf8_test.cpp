// UTF-8 decoding: one rule for ill-formed input, everywhere.
#include "ovra/domain/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ovra/domain/json_write.hpp"

namespace ovra::domain {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  std::string input;
  std::string expected;
};

// One U+FFFD per maximal subpart: a cut-off sequence is one, an impossible byte is one each.
TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  const std::string r = R;
  const LossyCase cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF", "a" + r},
      {"\xE2\x82", r},                      // a three-byte sequence cut off
      {"\xF0\x9F\x98", r},                  // a four-byte sequence cut off
      {"\xE2\x82x", r + "x"},               // cut off by an ASCII byte, which stays
      {"\xC0\x80", r + r},                  // overlong: neither byte starts a subpart
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\x80\xBF", r + r},  // lone continuation bytes
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(utf8::encode(utf8::decode_lossy(c.input)), c.expected) << c.input;
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected) << c.input;
    // JSON written by this system follows the same rule, by hand or through nlohmann.
    EXPECT_EQ(json::quote(c.input), "\"" + c.expected + "\"") << c.input;
    EXPECT_EQ(json::dump(nlohmann::json(c.input)), "\"" + c.expected + "\"") << c.input;
  }
}

TEST(Utf8, DecodeGivesCodePointAndLength) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82";
  std::vector<utf8::Decoded> got;
  for (std::size_t i = 0; i < text.size();) {
    got.push_back(utf8::decode(text, i));
    i += got.back().length;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].code_point, U'a');
  EXPECT_EQ(got[1].code_point, U'\u00E9');
  EXPECT_EQ(got[2].code_point, U'\U0001F600');
  EXPECT_EQ(got[2].length, 4u);
  EXPECT_FALSE(got[3].valid);
  EXPECT_EQ(got[3].length, 2u);
  EXPECT_EQ(got[3].code_point, utf8::replacement_character);
  EXPECT_EQ(utf8::encode(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOffBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  ovstn_abc  ", "ovstn_abc"},
      {"\xC2\xA0\xE3\x80\x80"
       "a b\xE2\x80\xA8",
       "a b"},                                                     // NBSP, ideographic space, LS
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZWSP is no white space
      {" \xFF x \xE2\x82 ", "\xFF x \xE2\x82"},                    // ill-formed bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ovra::domain
