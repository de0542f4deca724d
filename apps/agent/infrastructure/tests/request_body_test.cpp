// The exact bytes of the bodies sent to the service and of the small update files: the service
// and earlier agents read them, so these texts must never drift.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/pairing/pairing.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

using domain::ErrorCode;
using domain::PrintError;

// The build's own version and system name, written as the writer quotes them.
const std::string kVersion(build::kVersion);
// Both constants are spliced into the golden texts, so the expectations follow whatever build runs
// them.
const std::string kOs(build::kOs);

// `written` is what the writer produced and `golden` is the exact text it must equal.
struct BodyCase {
  std::string name;
  std::string written;
  std::string golden;
};

TEST(RequestBodies, GoldenTexts) {
  // The explicit length of 13 keeps the embedded NUL and the "z" after it, which a C-string
  // constructor would cut off.
  const std::string odd = std::string("a\"\\/\b\f\n\r\t\x01\x7f\0z", 13);
  const std::vector<BodyCase> cases = {
      {"register", register_body("ovstn_t", "Balcão 1", kVersion),
       R"({"station_token":"ovstn_t","station_name":"Balcão 1","agent_version":")" + kVersion +
           R"(","os":")" + kOs + R"("})"},
      {"register, escapes and invalid UTF-8", register_body(odd, "\xff\xc3(日", kVersion),
       R"({"station_token":"a\"\\/\b\f\n\r\t\u0001)"
       "\x7f"
       R"(\u0000z","station_name":"��(日","agent_version":")" +
           kVersion + R"(","os":")" + kOs + R"("})"},
      {"ack", status_body(domain::report::Ack{"j"}), R"({"status":"ack"})"},
      {"done", status_body(domain::report::Done{"j"}), R"({"status":"done"})"},
      {"canceled", status_body(domain::report::Canceled{"j"}), R"({"status":"canceled"})"},
      {"failed, retryable",
       status_body(domain::report::Failed{"j", PrintError{ErrorCode::PrinterOffline, ""}, true}),
       R"({"status":"failed","error":"printer_offline","message":"","retryable":true})"},
      {"failed, escapes",
       status_body(
           domain::report::Failed{"j", PrintError{ErrorCode::UnsupportedFormat, odd}, false}),
       R"({"status":"failed","error":"unsupported_format","message":"a\"\\/\b\f\n\r\t\u0001)"
       "\x7f"
       R"(\u0000z","retryable":false})"},
      {"pair start", pair_start_body("Caixa \"2\" \xe2\x82", kVersion),
       R"({"agent_version":")" + kVersion + R"(","os":")" + kOs +
           R"(","station_name":"Caixa \"2\" �"})"},
      {"pair poll",
       pair_poll_body(domain::PairStart{"p-1", "ABC", "s\n\xff", "e", 600, "https://v"}),
       R"({"device_secret":"s\n�","pair_id":"p-1"})"},
  };
  // `SCOPED_TRACE` names the case, because a failing comparison of long JSON is otherwise hard to
  // place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.golden);
  }
}

// Each body reads back, through its own field list, as the record it was written from.
template <class T>
void expect_round_trip(const std::vector<T>& records) {
  // Writes each record to text and reads it back as the same type. An unreadable result prints the
  // text and the reader's message.
  for (const T& record : records) {
    const std::string text = domain::json::to_text(record);
    auto back = domain::json::read_text<T>(text);
    // `ASSERT` returns from this helper on the first failure, so the remaining records of that
    // call are skipped.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, record) << text;
  }
}

// Every record type is written out with empty strings and with every optional field left out, so
// absent fields must read back as absent rather than as defaults.
TEST(RequestBodies, RoundTrip) {
  expect_round_trip<RegisterRequest>({{"t", "n", "1.0.0", "linux"}, {"", "", "", ""}});
  expect_round_trip<StatusRequest>({
      status_request(domain::report::Ack{"j"}),
      status_request(domain::report::Done{"j"}),
      status_request(domain::report::Canceled{"j"}),
      status_request(domain::report::Failed{"j", PrintError{ErrorCode::Timeout, "m\n"}, true}),
      status_request(domain::report::Failed{"j", PrintError{ErrorCode::BadContent, ""}, false}),
      {"failed", std::nullopt, "only a message", std::nullopt},
  });
  domain::PrinterInfo printer;
  printer.system_name = "Zebra";
  printer.address = "10.0.0.5:9100";
  // One printer with a name and address and one left default, so empty fields also survive the
  // trip.
  expect_round_trip<PrintersRequest>({{"linux", {printer, {}}, "1.0.0"}, {"", {}, ""}});
  expect_round_trip<PairStartRequest>({{"1.0.0", "linux", "Balcão \"1\""}});
  expect_round_trip<PairPollRequest>({{"secret", "p-1"}, {"", ""}});
  expect_round_trip<Health>({{"1.2.3", "2026-01-01T00:00:00Z"}});
  // One update record with no message and one whose message has non-ASCII text.
  expect_round_trip<LastUpdate>({{"t", "0.1.0", std::nullopt, "applied", "0.2.0"},
                                 {"t", "0.1.0", "não registrou", "rolled_back", "0.2.0"}});
  // A bare list of strings, including the empty list.
  expect_round_trip<std::vector<std::string>>({{}, {"0.1.0", "app-0.2.0"}});
}

// `write_health` and `block_version` write into `updates_dir`. Each `block_version` call appends
// its version to the JSON array in rollback.json, in call order.
TEST(RequestBodies, UpdateFilesGoldenTexts) {
  testing::TempDir dir;
  // The 0xff byte is written as a replacement character and the quote is escaped.
  ASSERT_TRUE(write_health(dir.path(), Health{"1.2.3", "t\"\xff"}));
  EXPECT_EQ(testing::read_file(updates_dir(dir.path()) / "health.json"),
            R"({"version":"1.2.3","at":"t\"�"})");
  ASSERT_TRUE(block_version(dir.path(), "0.1.0"));
  // A version holding quotes and a newline is stored escaped, not rejected.
  ASSERT_TRUE(block_version(dir.path(), "app-\"x\"\n"));
  EXPECT_EQ(testing::read_file(updates_dir(dir.path()) / "rollback.json"),
            R"(["0.1.0","app-\"x\"\n"])");
}

}  // namespace
}  // namespace ovra::infrastructure
