/*
 * Tests the JSON reader at three layers. json::parse_text reads a whole text at once.
 * json::parse_partial keeps only the outermost level and leaves deeper containers for json::open.
 * The record readers (read_job, read_queued_job, read_jobs, read_parsed, read_record) turn either
 * form into typed values. Most cases compare exact messages that end in a 1-based line and column
 * naming the last byte consumed, so an empty text gives column 0. Deferred and full readings must
 * agree down to byte offsets, and errors must come out in the order their cause appears in the
 * text.
 */
#include "ovra/domain/json_read.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_write.hpp"

namespace ovra::domain {
namespace {

// Pairs an input with the full message, position included, that reading it must produce; the
// record tests below reuse it.
struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsNameThePlace) {
  // Column examples: in `{"a":1,}` the closing brace is byte 8, where the trailing comma is
  // noticed, and three spaces give column 3 because all three were consumed first. A leading
  // byte-order mark is not a value, and an escaped high surrogate must be followed by an escaped
  // low one.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u1x34\"", "invalid escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{}\n  x", "trailing characters at line 2 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  // ASSERT stops at the first case that unexpectedly reads, because error() must not be called on
  // a result holding a value.
  for (const auto& c : cases) {
    auto v = json::parse_text(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
}

// 100000 unclosed brackets or object prefixes must be refused by the depth limit, on both the
// array path and the object path, before recursion could exhaust the stack.
TEST(JsonParse, NestingIsBoundedWithoutOverflowingTheStack) {
  for (const std::string open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int k = 0; k < 100000; ++k) deep += open;
    auto v = json::parse_text(deep);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().message.starts_with("recursion limit exceeded")) << v.error().message;
  }
}

// 128 levels are read, the 129th is refused where it opens, wherever that is.
TEST(JsonParse, NestingLimitIsExactAndNamesWhereItWasCrossed) {
  // Wraps the number 1 in `levels` opens and as many closes, so nest(2, "[", "]") gives "[[1]]".
  auto nest = [](int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int k = 0; k < levels; ++k) s += open;
    s += "1";
    for (int k = 0; k < levels; ++k) s += close;
    return s;
  };
  const std::string prefix = "{\"method\":\"x\",\n \"params\":";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {nest(128, "[", "]"), ""},
      {nest(129, "[", "]"), "recursion limit exceeded at line 1 column 129"},
      {nest(300, "[", "]"), "recursion limit exceeded at line 1 column 129"},
      {nest(128, "{\"a\":", "}"), ""},
      {nest(129, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 641"},
      {prefix + nest(127, "[", "]") + "}", ""},
      {prefix + nest(128, "[", "]") + "}", "recursion limit exceeded at line 2 column 138"},
      {"\n\n  " + nest(129, "[ ", " ]"), "recursion limit exceeded at line 3 column 259"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_text(c.text);
    if (c.error.empty()) {
      // The streamed message, including v.error(), is only evaluated if the expectation fails, so
      // a successful read never touches error().
      EXPECT_TRUE(v.has_value()) << c.text.substr(0, 40) << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(v.error().message, c.error);
    }
  }
  // The same limit holds for a value built elsewhere.
  nlohmann::json deep = 1;
  // Wrapping 1 in 128 arrays makes 128 container levels, which from_nlohmann accepts; one more
  // wrap crosses the limit just as a 129th level does in text.
  for (int k = 0; k < 128; ++k) deep = nlohmann::json::array({deep});
  EXPECT_TRUE(json::from_nlohmann(deep).has_value());
  deep = nlohmann::json::array({deep});
  EXPECT_FALSE(json::from_nlohmann(deep).has_value());
}

// parse_text keeps both "a" members, so five members for four distinct keys; the record readers
// are where duplicates are refused. A non-negative integer is Unsigned, a negative one Signed, a
// fraction or exponent Float, and 1e999 becomes NumberOutOfRange rather than an error. The escaped
// surrogate pair joins into one four-byte UTF-8 character.
TEST(JsonParse, KeepsDuplicatesEscapesAndNumberKinds) {
  auto v = json::parse_text(R"({"a":1,"a":-2,"b":"x\u00e9\ud83d\ude00\n","c":1.5e300,"d":1e999})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].value.kind, json::Kind::Unsigned);
  EXPECT_EQ(v->members[1].value.kind, json::Kind::Signed);
  EXPECT_EQ(v->members[1].value.signed_value, -2);
  EXPECT_EQ(v->members[2].value.text, "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(v->members[3].value.kind, json::Kind::Float);
  EXPECT_EQ(v->members[4].value.kind, json::Kind::NumberOutOfRange);
}

TEST(JsonFormat, FloatsAndDebugTexts) {
  EXPECT_EQ(json::format_float(1.5), "1.5");
  EXPECT_EQ(json::format_float(1.0), "1.0");
  EXPECT_EQ(json::format_float(-0.0), "-0.0");
  EXPECT_EQ(json::format_float(100.0), "100.0");
  EXPECT_EQ(json::format_float(0.001), "0.001");
  EXPECT_EQ(json::format_float(1e20), "1e20");
  EXPECT_EQ(json::format_float(1.8446744073709552e19), "1.8446744073709552e19");
  EXPECT_EQ(json::format_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(json::debug_quoted("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u{1}\"");
}

TEST(JsonWrite, QuotesAndReplacesInvalidUtf8) {
  EXPECT_EQ(json::quote("a\"\\\n\x01é"), "\"a\\\"\\\\\\n\\u0001é\"");
  EXPECT_EQ(json::quote("\b\f\r\t\x1f\x7f/"), "\"\\b\\f\\r\\t\\u001f\x7f/\"");
  EXPECT_EQ(json::quote("a\xff"), "\"a\xef\xbf\xbd\"");
  nlohmann::json bad = std::string("x\xc3");
  EXPECT_EQ(json::dump(bad), "\"x\xef\xbf\xbd\"");
}

// Every kind of hostile input gives an error value, never a crash or an exception.
TEST(JsonRead, HostileInputIsAlwaysAnError) {
  // The inputs are each strict prefix of a valid job (n stops short of the full size), unclosed
  // deep nesting, and invalid UTF-8 at the top and inside a string. Then come a 5000-digit number,
  // an out-of-range id, a copies count beyond 64 bits, valid JSON of the wrong shape, and a NUL
  // byte inside a string.
  const std::string job =
      R"({"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"})";
  std::vector<std::string> inputs;
  for (std::size_t n = 0; n < job.size(); ++n) inputs.push_back(job.substr(0, n));
  inputs.push_back(std::string(100000, '['));
  inputs.push_back(std::string(100000, '{'));
  inputs.push_back("\xff\xfe");
  inputs.push_back(R"({"id":"a","printer_system_name":"p","format":"zpl","content_url":"\xff"})");
  inputs.push_back(std::string(5000, '9'));
  inputs.push_back(R"({"id":1e99999,"printer_system_name":"p","format":"zpl","content_url":"u"})");
  inputs.push_back(
      R"({"id":"a","printer_system_name":"p","format":"zpl","content_url":"u","copies":99999999999999999999999})");
  inputs.push_back("[[[[[[]]]]]]");
  inputs.push_back("null");
  inputs.push_back("\"job\"");
  // The explicit length 11 keeps the NUL byte and what follows it; building from the pointer alone
  // would stop at the NUL.
  inputs.push_back(std::string("{\"id\":\"a\0\"}", 11));
  // Each of the three readers must refuse every input, whatever top-level shape it expects.
  for (const auto& input : inputs) {
    EXPECT_FALSE(read_job(input).has_value()) << input.substr(0, 80);
    EXPECT_FALSE(read_queued_job(input).has_value()) << input.substr(0, 80);
    EXPECT_FALSE(read_jobs(input).has_value()) << input.substr(0, 80);
  }
}

// `v` with every lazy container opened, down to the leaves.
json::Value opened_fully(const json::Value& v, const json::Ctx& ctx) {
  json::Value holder;
  json::Value out = json::open(v, ctx, holder);
  // lazy, depth and out_of_range are bookkeeping that expect_same does not compare; they are
  // zeroed so the result carries no deferred state.
  out.lazy = false;
  out.depth = 0;
  out.out_of_range = 0;
  // Each child is opened the same way in turn, so the whole tree is built before the comparison.
  for (json::Value& item : out.items) item = opened_fully(item, ctx);
  for (json::Member& m : out.members) m.value = opened_fully(m.value, ctx);
  return out;
}

// Compares two trees field by field, including the begin and end byte offsets and each key's
// key_end. A deferred reading must therefore reproduce where every value sits in the text, not
// just its content; `where` labels every failure with the input.
void expect_same(const json::Value& a, const json::Value& b, const std::string& where) {
  EXPECT_EQ(a.kind, b.kind) << where;
  EXPECT_EQ(a.boolean, b.boolean) << where;
  EXPECT_EQ(a.unsigned_value, b.unsigned_value) << where;
  EXPECT_EQ(a.signed_value, b.signed_value) << where;
  EXPECT_EQ(a.text, b.text) << where;
  EXPECT_EQ(a.broken, b.broken) << where;
  EXPECT_EQ(a.begin, b.begin) << where;
  EXPECT_EQ(a.end, b.end) << where;
  // ASSERT on the sizes returns from this call on a mismatch, so the index loops below never run
  // past the shorter vector.
  ASSERT_EQ(a.items.size(), b.items.size()) << where;
  ASSERT_EQ(a.members.size(), b.members.size()) << where;
  for (std::size_t k = 0; k < a.items.size(); ++k) expect_same(a.items[k], b.items[k], where);
  for (std::size_t k = 0; k < a.members.size(); ++k) {
    EXPECT_EQ(a.members[k].key, b.members[k].key) << where;
    EXPECT_EQ(a.members[k].key_end, b.members[k].key_end) << where;
    expect_same(a.members[k].value, b.members[k].value, where);
  }
}

// Records read from text keep only the outermost level; what lies deeper is opened when a
// reader needs it, and is then what a full reading gives.
TEST(JsonParse, NestedValuesOpenedLaterAreThoseOfAFullReading) {
  const std::string text =
      R"({"a":[1,{"b":[1e999,"x\u00e9",-2,{"c":{}}]},[[]]],"d":{"e":null,"f":[true,0.5]},"g":[]})";
  // n runs up to and including text.size(), so every prefix and the full text are tried.
  // parse_text must fail exactly when parse_partial records a syntax error, and when the full read
  // succeeds, the deferred value opened throughout must equal it.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    const json::Document lazy = json::parse_partial(cut);
    auto eager = json::parse_text(cut);
    EXPECT_EQ(eager.has_value(), !lazy.syntax.has_value()) << cut;
    if (eager) expect_same(opened_fully(lazy.value, json::Ctx{cut, json::Mode::Text}), *eager, cut);
  }
  // Deeper levels are not held until opened.
  const json::Document doc = json::parse_partial(text);
  // The top level holds a, d and g. Member a is an array marked lazy with no items stored, so
  // parse_partial did not build its elements.
  ASSERT_EQ(doc.value.members.size(), 3u);
  EXPECT_TRUE(doc.value.members[0].value.lazy);
  EXPECT_TRUE(doc.value.members[0].value.items.empty());
}

// Reduces a read to "ok" or its message so that two reads compare with EXPECT_EQ whatever Job they
// produced.
std::string outcome(const std::expected<Job, JsonError>& job) {
  return job ? "ok" : job.error().message;
}

// A unit enum's object form is read from a deferred level holding only its first member, the
// others only counted: right or wrong, in text or content mode, that reads as a full reading.
TEST(JsonRead, EnumObjectFormReadsAsAFullReading) {
  // Covers the plain object form, extra members, non-null bodies and wrong containers. It also
  // covers an unknown or missing variant, out-of-range numbers before and after the variant, and
  // whitespace around a comma, each set as the format of an otherwise valid job.
  const std::vector<std::string> formats = {R"({"pdf":null})",
                                            R"({"pdf":null,"zpl":null})",
                                            R"({"pdf":{}})",
                                            R"({"pdf":{ }})",
                                            R"({"pdf":{"a":1}})",
                                            R"({"pdf":[]})",
                                            R"({"x":null})",
                                            R"({})",
                                            R"({"pdf":null,"a":1e999})",
                                            R"({"pdf":1e999})",
                                            R"({"pdf":{"a":1e999},"b":2})",
                                            R"([1,2])",
                                            R"("raw")",
                                            R"({"pdf":null , "b":[{}]})"};
  for (const std::string& format : formats) {
    const std::string text =
        R"({"id":"a","format":)" + format + R"(,"printer_system_name":"p","content_url":"u"})";
    auto eager = json::parse_text(text);
    // Every text is well-formed JSON, so only the record reading can fail, and both paths must
    // agree on success or on the exact message.
    ASSERT_TRUE(eager.has_value()) << text;
    const json::Document deferred = json::parse_partial(text);
    // Each mode is applied to both the deferred and the fully read value.
    for (json::Mode mode : {json::Mode::Text, json::Mode::Content}) {
      const json::Ctx ctx{text, mode};
      EXPECT_EQ(outcome(json::read_parsed<Job>(deferred.value, ctx)),
                outcome(json::read_parsed<Job>(*eager, ctx)))
          << text;
    }
  }
}

// The processor time `read` takes, the least of a few runs.
template <class F>
std::chrono::nanoseconds least_cpu_time(F read) {
  // Starting from the largest duration lets the first run always become the best.
  auto best = std::chrono::nanoseconds::max();
  // Thread CPU time leaves out waiting and other threads, and keeping the least of three runs
  // trims the remaining noise.
  for (int run = 0; run < 3; ++run) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    read();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    // tv_nsec can be smaller at the end than at the start; the signed nanosecond part then borrows
    // from the seconds, e.g. 1.9 s to 2.1 s gives 1 s + (-800000000 ns) = 200 ms.
    best = std::min(best, std::chrono::seconds(end.tv_sec - start.tv_sec) +
                              std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec));
  }
  return best;
}

// A reader that takes any value (a request's params) reads deep nesting in one pass over the
// text, not once per level: 127 levels around a long text cost about what one level does.
TEST(JsonRead, AnyValueReadsDeepNestingInOnePass) {
  // 256 KiB of text inside quotes makes each pass over the input costly, so a reader that
  // rescanned per level would stand out.
  const std::string long_text = "\"" + std::string(256 * 1024, 'a') + "\"";
  auto nested = [&](std::size_t levels) {
    return "{\"v\":" + std::string(levels, '[') + long_text + std::string(levels, ']') + "}";
  };
  const std::string shallow = nested(1);
  // The object around the arrays is a level too, so kMaxDepth - 1 arrays bring the text exactly to
  // the depth limit without crossing it.
  const std::string deep = nested(static_cast<std::size_t>(json::kMaxDepth - 1));
  auto read = [](const std::string& text) {
    // The closure holds a reference to text, which stays valid because shallow and deep outlive
    // both timings.
    return [&text] {
      auto value = json::read_text<nlohmann::json>(text);
      ASSERT_TRUE(value.has_value()) << value.error().message;
    };
  };
  const auto one_level = least_cpu_time(read(shallow));
  const auto many_levels = least_cpu_time(read(deep));
  // A factor of 8 absorbs timing noise yet still fails a reader that makes about one pass over the
  // text per level.
  EXPECT_LT(many_levels, 8 * one_level)
      << "one level: " << one_level.count() << " ns, " << json::kMaxDepth - 1
      << " levels: " << many_levels.count() << " ns";
}

// A record with one required string field, read below through a strict description under which an
// unknown key is an error.
struct Strict {
  std::string a;
};

// A message quotes at most a short piece of a text from the input, cut between characters: one
// bad value of many megabytes makes no message (nor log line) of that size.
TEST(JsonRead, MessagesQuoteOnlyTheStartOfALongText) {
  // A 1 MiB run of x. Quoted texts are cut to their first 100 bytes and followed by an ellipsis
  // (U+2026).
  const std::string x(1 << 20, 'x');
  const std::string x100(100, 'x');
  // 'é' takes two bytes: 99 bytes of it end inside one, so the cut comes a byte earlier.
  std::string accents = "a";
  // accents is 1 + 2*100 = 201 bytes. Byte 100 is the first half of the 50th é, so 99 bytes are
  // kept.
  for (int k = 0; k < 100; ++k) accents += "\xc3\xa9";
  const std::string kept_accents = accents.substr(0, 99);
  const std::string rest = R"("printer_system_name":"p","content_url":"u")";
  // Columns name the closing quote of the offending string. `{"format":"` is 11 bytes, putting it
  // at 12 + x.size(). In the object form `{"format":{"` is 12 bytes, giving 13 + accents.size().
  // At exactly 100 bytes it is 11 + 100 + 1 = 112.
  const std::vector<SyntaxCase> cases = {
      {R"({"format":")" + x + R"(",)" + rest + R"(,"id":"a"})",
       "unknown variant `" + x100 +
           "\u2026`, expected one of `zpl`, `pdf`, `raw` at line 1 column " +
           std::to_string(12 + x.size())},
      {R"({"copies":")" + x + R"(","format":"zpl",)" + rest + R"(,"id":"a"})",
       "invalid type: string \"" + x100 + "\u2026\", expected u32 at line 1 column " +
           std::to_string(12 + x.size())},
      {R"({"format":{")" + accents + R"(":null},)" + rest + R"(,"id":"a"})",
       "unknown variant `" + kept_accents +
           "\u2026`, expected one of `zpl`, `pdf`, `raw` at line 1 "
           "column " +
           std::to_string(13 + accents.size())},
      // Exactly the limit: nothing is cut.
      {R"({"format":")" + x100 + R"(",)" + rest + R"(,"id":"a"})",
       "unknown variant `" + x100 + "`, expected one of `zpl`, `pdf`, `raw` at line 1 column 112"},
  };
  for (const auto& c : cases) {
    auto job = read_job(c.text);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message, c.error);
  }
  static const json::RecordDesc strict =
      json::RecordDesc::strict("struct Strict", {json::required("a", &Strict::a)});
  // A single key 1 MiB long; the unknown-field message must quote only its first 100 bytes. Unlike
  // read_job's messages, this one carries no position.
  const std::string text = R"({")" + x + R"(":1})";
  const json::Document doc = json::parse_partial(text);
  Strict out;
  auto read = json::read_record(doc.value, json::Ctx{text, json::Mode::Text}, strict, &out);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "unknown field `" + x100 + "\u2026`, expected `a`");
}

// Reading goes through the text in order, so whichever error comes first there is reported: a
// record's error before a later break in the text, a break before a later record error.
TEST(JsonRead, ErrorsComeInTextOrder) {
  // The job without its closing brace, 68 bytes, so each case can add either the brace or a broken
  // tail.
  const std::string job = R"({"id":"a","printer_system_name":"p","format":"zpl","content_url":"u")";
  // `{"id":"a","id"` is 14 bytes, so a duplicate is reported at the repeated key's closing quote,
  // before its value is read. `{"id":[1,2` fails at column 6, where the sequence opens, ahead of
  // the later break. `{"format":1.` fails at 11 because that byte fits no form of the enum, before
  // the number could break at 12.
  const std::vector<SyntaxCase> jobs = {
      {R"({"id":"a","id":"b")", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id")", "duplicate field `id` at line 1 column 14"},
      {R"({"copies":-1,)", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"id":1)", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":[1,2)", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"title":nul)", "EOF while parsing a value at line 1 column 12"},
      {R"({"copies":1.)", "EOF while parsing a value at line 1 column 12"},
      // A skipped member is still read up to the break.
      {R"({"id":"a", "x": [1,2)", "EOF while parsing a list at line 1 column 20"},
      {R"({"x":1,"id":"a","id")", "duplicate field `id` at line 1 column 20"},
      {R"({"x":[1.)", "invalid number at line 1 column 8"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1e+)", "invalid number at line 1 column 8"},
      // Missing fields are only known at the closing brace.
      {R"({"id":"a","printer_system_name":"p")", "EOF while parsing an object at line 1 column 35"},
      {R"({"format":"zp)", "EOF while parsing a string at line 1 column 13"},
      {R"({"format":"ZPL",)",
       "unknown variant `ZPL`, expected one of `zpl`, `pdf`, `raw` at line 1 column 15"},
      {R"({"format":1.)", "expected value at line 1 column 11"},
      {R"({"format":{"pdf":null,)", "expected value at line 1 column 21"},
      {R"({"format":{"pdf":null)", "EOF while parsing an object at line 1 column 21"},
      {R"({"format":{"pdf":nu)", "EOF while parsing a value at line 1 column 19"},
      {R"({"format":{"xyz")",
       "unknown variant `xyz`, expected one of `zpl`, `pdf`, `raw` at line 1 "
       "column 16"},
      // The array form: fields in order, then its end.
      {R"(["a",1)", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"(["a","p","zpl")", "EOF while parsing a list at line 1 column 14"},
      {R"(["a","p","zpl",)", "EOF while parsing a value at line 1 column 15"},
      {R"(["a","p","zpl",1,"u",null)", "EOF while parsing a list at line 1 column 25"},
      {R"(["a","p","zpl",1,"u",null,)", "trailing characters at line 1 column 26"},
      {R"(["a","p","zpl",1,"u",null x)", "trailing characters at line 1 column 27"},
      {R"(["a","p","zpl",1,"u",null,])", "trailing comma at line 1 column 27"},
      {R"(["a","p","zpl",1,"u",null,[)", "trailing characters at line 1 column 27"},
      {job + "} {", "trailing characters at line 1 column 71"},
  };
  for (const auto& c : jobs) {
    auto r = read_job(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }

  // entry is 7 + 68 + 1 + 13 + 18 + 11 = 118 bytes, so an outcome opens at column 119.
  // `{"status":"DONE"` ends at 134 and `["DONE"` at 125.
  const std::string entry = R"({"job":)" + job + R"(},"attempts":1,"received_at":"t","outcome":)";
  // With retryable a string, a break before the closing brace gives the EOF at 154, while the
  // brace at 155 brings the type error. The last case reports the missing content_url at the job's
  // closing brace, 7 + 51 = 58, before the outer text breaks off.
  const std::vector<SyntaxCase> entries = {
      // A tagged outcome: its tag is read at once, its other members once the object is read.
      {entry + R"({"status":"DONE",)",
       "unknown variant `DONE`, expected `done` or `failed` at line 1 column 134"},
      {entry + R"({"x":1,"status":"done","status")",
       "duplicate field `status` at line 1 column 149"},
      {entry + R"({"status":"done","x":[1e999,)", "number out of range at line 1 column 145"},
      {entry + R"({"status":"failed","retryable":"yes")",
       "EOF while parsing an object at line 1 column 154"},
      {entry + R"({"status":"failed","retryable":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 155"},
      {entry + R"(["DONE",)",
       "unknown variant `DONE`, expected `done` or `failed` at line 1 column 125"},
      {entry + R"(["failed",{"code":"x")", "EOF while parsing an object at line 1 column 139"},
      {R"({"job":{"id":"a","printer_system_name":"p","format":"zpl"}   ,)",
       "missing field `content_url` at line 1 column 58"},
  };
  for (const auto& c : entries) {
    auto r = read_queued_job(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }

  // Positions run on across list elements: 1 + 68 + 1 bytes for the first job, a comma at 71, then
  // 14 bytes put the repeated key's closing quote at 85.
  auto list = read_jobs("[" + job + R"(},{"id":"a","id")");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "duplicate field `id` at line 1 column 85");
  // `[`, the job and `},` make 71 bytes; the element that never comes is an EOF at the end.
  EXPECT_EQ(read_jobs("[" + job + "},").error().message,
            "EOF while parsing a value at line 1 column 71");
}

TEST(JsonRead, DuplicateKeysAreRefusedAtEveryLevel) {
  // Each file repeats one key at a different level: inside the job, at the top, as the outcome
  // tag, as an outcome member, and inside the error object. names gives the key expected in each
  // message, in the same order.
  const std::vector<std::string> files = {
      R"({"job":{"id":"a","id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":0,"received_at":"t"})",
      R"({"job":{"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":0,"attempts":0,"received_at":"t"})",
      R"({"job":{"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":0,"received_at":"t","outcome":{"status":"done","status":"done"}})",
      R"({"job":{"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":0,"received_at":"t","outcome":{"status":"failed","retryable":true,"retryable":true,"error":{"code":"timeout","message":"m"}}})",
      R"({"job":{"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":0,"received_at":"t","outcome":{"status":"failed","retryable":true,"error":{"code":"timeout","message":"m","message":"m"}}})",
  };
  const std::vector<std::string> names = {"id", "attempts", "status", "retryable", "message"};
  for (std::size_t k = 0; k < files.size(); ++k) {
    auto r = read_queued_job(files[k]);
    ASSERT_FALSE(r.has_value()) << files[k];
    EXPECT_TRUE(r.error().message.starts_with("duplicate field `" + names[k] + "`"))
        << r.error().message;
  }
}

}  // namespace
}  // namespace ovra::domain
