/*
 * Checks the IPC params decoders against exact messages. Each table case goes through
 * `decode_request` as a server line, then through `parse_params` (or `decode_params` for install),
 * and is compared byte for byte with "ok" or the bad_params message. A second test checks decoded
 * values and defaults. A third feeds seeded random JSON to every decoder, directly and after a
 * round trip through the wire form, and feeds random bytes to the request reader, asking each time
 * only for a non-empty answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "ovra/domain/json_write.hpp"
#include "ovra/presentation/ipc/params.hpp"
#include "ovra/testing/json_gen.hpp"

namespace ovra::presentation::ipc {
namespace {

// The params as the server hands them on: read from a request line.
nlohmann::json params_of(const std::string& params_text) {
  // Wraps the params text in a request line with method "m". A line that fails to decode records a
  // failure and yields null, so the remaining cases still run.
  auto request = decode_request(R"({"method":"m","params":)" + params_text + "}\n");
  EXPECT_TRUE(request.has_value()) << params_text << ": " << request.error();
  return request ? request->params : nlohmann::json();
}

// "ok" or the bad_params message.
using Decode = std::function<std::string(const nlohmann::json&)>;

// `Strict` selects `decode_params`. Only install uses it, and it is the only record in the table
// that refuses null params.
template <class P, bool Strict = false>
std::string outcome(const nlohmann::json& params) {
  auto decoded = Strict ? decode_params<P>(params) : parse_params<P>(params);
  if (decoded) return "ok";
  // Every failure must carry the code bad_params; its message is what the table compares.
  EXPECT_EQ(decoded.error().code, "bad_params");
  return decoded.error().message;
}

// Built once, as a function-local static, and shared by the table test and the fuzz test.
const std::map<std::string, Decode>& decoders() {
  static const std::map<std::string, Decode> all{
      {"tail", outcome<TailParams>},       {"test", outcome<TestParams>},
      {"defer", outcome<DeferParams>},     {"pause", outcome<PauseParams>},
      {"history", outcome<HistoryParams>}, {"settings", outcome<SettingsParams>},
      {"job", outcome<JobParams>},         {"install", outcome<InstallParams, true>},
  };
  return all;
}

struct ParamsCase {
  const char* record;
  const char* params;
  const char* expected;  // "ok" or the message, byte for byte
};

TEST(IpcParams, DecodingErrorsAndAcceptedForms) {
  // The number cases mark the limits. 18446744073709551615 fits u64; one more no longer fits an
  // integer and arrives as a floating point, which is refused. For i64, -9223372036854775808 fits;
  // 9223372036854775808 is still a u64 integer and is refused as out of range, while
  // -9223372036854775809 arrives as a floating point. 5.0 and 1e3 are refused although their
  // values are whole. The array form fills fields by position, and TestParams expects 2.
  const ParamsCase cases[] = {
      // null params
      {"tail", "null", "ok"},
      {"test", "null", "ok"},
      {"job", "null", "ok"},
      {"settings", "null", "ok"},
      {"install", "null", "invalid type: null, expected struct InstallParams"},
      // not an object
      {"tail", R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct TailParams)"},
      {"pause", "5", "invalid type: integer `5`, expected struct PauseParams"},
      {"defer", "true", "invalid type: boolean `true`, expected struct DeferParams"},
      {"history", "1.5", "invalid type: floating point `1.5`, expected struct HistoryParams"},
      {"job", R"({"job_id":"j"})", "ok"},
      // the array form is accepted: fields by position
      {"pause", "[5]", "ok"},
      {"test", "[]", "invalid length 0, expected struct TestParams with 2 elements"},
      // empty objects
      {"tail", "{}", "ok"},
      {"test", "{}", "missing field `printer`"},
      {"job", "{}", "missing field `job_id`"},
      {"install", "{}", "missing field `name`"},
      // unknown keys
      {"pause", R"({"minutes":5,"extra":1})", "unknown field `extra`, expected `minutes`"},
      {"settings", R"({"api_url":"http://x"})",
       "unknown field `api_url`, expected one of `station_name`, `poll_interval_secs`, "
       "`log_level`, `network_printers`"},
      {"settings", R"({"sumatra_path":"/x"})",
       "unknown field `sumatra_path`, expected one of `station_name`, `poll_interval_secs`, "
       "`log_level`, `network_printers`"},
      {"test", R"({"printer":"a","zz":1})", "unknown field `zz`, expected `printer` or `format`"},
      {"test", R"({"format":5,"aa":1})", "unknown field `aa`, expected `printer` or `format`"},
      {"install", R"({"name":"a","host":"h","kind":"zpl","x":1})",
       "unknown field `x`, expected one of `name`, `host`, `port`, `kind`"},
      // a bad member is reported before a missing field
      {"test", R"({"format":"ZPL"})", "unknown variant `ZPL`, expected one of `zpl`, `pdf`, `raw`"},
      // strings
      {"test", R"({"printer":7})", "invalid type: integer `7`, expected a string"},
      {"test", R"({"printer":null})", "invalid type: null, expected a string"},
      {"job", R"({"job_id":null})", "invalid type: null, expected a string"},
      {"settings", R"({"station_name":null,"log_level":null})", "ok"},
      {"settings", R"({"log_level":["a"]})", "invalid type: sequence, expected a string"},
      // enums
      {"test", R"({"printer":"a","format":null})", "ok"},
      {"test", R"({"printer":"a","format":5})",
       "invalid type: integer `5`, expected string or map"},
      {"test", R"({"printer":"a","format":" zpl"})",
       "unknown variant ` zpl`, expected one of `zpl`, `pdf`, `raw`"},
      {"history", R"({"outcome":"cancelled"})",
       "unknown variant `cancelled`, expected one of `done`, `failed`, `canceled`, `discarded`"},
      {"history", R"({"outcome":"discarded","limit":null})", "ok"},
      {"install", R"({"name":"a","host":"h","kind":"raw"})",
       "unknown variant `raw`, expected `zpl` or `pdf`"},
      // unsigned 64-bit
      {"tail", R"({"lines":18446744073709551615})", "ok"},
      {"tail", R"({"lines":-1})", "invalid value: integer `-1`, expected u64"},
      {"tail", R"({"lines":"5"})", R"(invalid type: string "5", expected u64)"},
      {"tail", R"({"lines":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"history", R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"history", R"({"limit":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {"history", R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"pause", R"({"minutes":true})", "invalid type: boolean `true`, expected u64"},
      {"settings", R"({"poll_interval_secs":0})", "ok"},
      // signed 64-bit
      {"defer", R"({"until_unix":-5})", "ok"},
      {"defer", R"({"until_unix":-9223372036854775808})", "ok"},
      {"defer", R"({"until_unix":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"defer", R"({"until_unix":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      // unsigned 16-bit port, with its default
      {"install", R"({"name":"a","host":"h","kind":"pdf"})", "ok"},
      {"install", R"({"name":"a","host":"h","port":70000,"kind":"zpl"})",
       "invalid value: integer `70000`, expected u16"},
      {"install", R"({"name":"a","host":"h","port":-1,"kind":"zpl"})",
       "invalid value: integer `-1`, expected u16"},
      {"install", R"({"name":"a","host":"h","port":null,"kind":"zpl"})",
       "invalid type: null, expected u16"},
      {"install", R"({"name":"a","host":"h","port":9100})", "missing field `kind`"},
      // network printers
      {"settings", R"({"network_printers":null})", "ok"},
      {"settings", R"({"network_printers":{}})", "invalid type: map, expected a sequence"},
      {"settings", R"({"network_printers":[{"name":"a"}]})", "missing field `host`"},
      {"settings", R"({"network_printers":[1]})",
       "invalid type: integer `1`, expected struct NetworkPrinterConfig"},
      {"settings", R"({"network_printers":[{"name":"a","host":"h","port":null}]})",
       "invalid type: null, expected u16"},
      {"settings", R"({"network_printers":[{"name":"a","host":"h","kind":null}]})",
       "invalid type: null, expected a string"},
      {"settings", R"({"network_printers":[{"name":"a","host":"h","comment":"x"}]})", "ok"},
  };
  // `at` throws for an unknown record name, so a misspelt case fails the test rather than being
  // skipped.
  for (const auto& c : cases) {
    EXPECT_EQ(decoders().at(c.record)(params_of(c.params)), c.expected)
        << c.record << " " << c.params;
  }
}

TEST(IpcParams, DecodedValues) {
  // Null params give every field its default: `lines` is absent.
  auto tail = parse_params<TailParams>(nullptr);
  ASSERT_TRUE(tail);
  EXPECT_FALSE(tail->lines);

  auto test = parse_params<TestParams>(nullptr);
  ASSERT_TRUE(test);
  EXPECT_EQ(*test, TestParams{});

  // The id is not trimmed: the spaces inside and around it survive.
  auto job = parse_params<JobParams>(params_of(R"({"job_id":" j 1 "})"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, " j 1 ");  // taken as sent

  // Without a port, install takes 9100.
  auto install =
      decode_params<InstallParams>(params_of(R"({"name":"N","host":"10.0.0.5","kind":"pdf"})"));
  ASSERT_TRUE(install);
  EXPECT_EQ(*install, (InstallParams{"N", "10.0.0.5", 9100, domain::PrinterKind::Pdf}));

  auto history = parse_params<HistoryParams>(params_of(R"({"limit":7,"outcome":"failed"})"));
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, (HistoryParams{7, domain::HistoryOutcome::Failed}));

  auto defer = parse_params<DeferParams>(params_of(R"({"until_unix":-5})"));
  ASSERT_TRUE(defer);
  EXPECT_EQ(defer->until_unix, -5);

  // Inside a network printer, the unknown member "note" is ignored, unlike unknown top-level keys.
  // A missing port and kind become 9100 and "zpl", and the kind "PDF" is kept as written, not
  // checked against the variants.
  auto settings = parse_params<SettingsParams>(params_of(
      R"({"network_printers":[{"name":"a","host":"h","note":1},{"name":"b","host":"i","port":1,"kind":"PDF"}],"poll_interval_secs":30})"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->poll_interval_secs, 30u);
  EXPECT_FALSE(settings->station_name);
  ASSERT_TRUE(settings->network_printers);
  EXPECT_EQ(*settings->network_printers, (std::vector<domain::NetworkPrinterConfig>{
                                             {"a", "h", 9100, "zpl"}, {"b", "i", 1, "PDF"}}));

  // A key repeated inside params keeps its last value.
  auto pause = parse_params<PauseParams>(params_of(R"({"minutes":"x","minutes":3})"));
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->minutes, 3u);
}

using ovra::testing::JsonGen;

TEST(IpcParams, SeededFuzzNeverCrashesAndAlwaysAnswers) {
  // Both generators have fixed seeds, so every run tries the same 4000 values and the same junk
  // lines.
  JsonGen gen(20261216);
  std::mt19937 bytes_rng(7);
  for (int k = 0; k < 4000; ++k) {
    nlohmann::json params = gen.value(0);
    // Through the wire form too, as a client would send it.
    const std::string line =
        R"({"method":"m","params":)" + domain::json::write_compact(params) + "}";
    auto request = decode_request(line);
    ASSERT_TRUE(request) << line;
    for (const auto& [name, decode] : decoders()) {
      // An empty string would count as no answer: each decoder must return "ok" or a message.
      const std::string direct = decode(params);
      EXPECT_FALSE(direct.empty()) << name;
      EXPECT_FALSE(decode(request->params).empty()) << name;
    }
    std::string junk;
    // From 0 to 39 bytes of any value. A count of zero sends the empty line.
    for (int n = static_cast<int>(bytes_rng() % 40); n > 0; --n) {
      junk += static_cast<char>(bytes_rng() % 256);
    }
    auto decoded = decode_request(junk);  // an answer or an error, never a crash
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

}  // namespace
}  // namespace ovra::presentation::ipc
