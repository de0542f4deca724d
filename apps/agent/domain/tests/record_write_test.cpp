// The exact bytes the records are written as: history lines on disk, pause.json and the event
// payloads are read back by stored files and by peers, so these texts must never drift.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovra/domain/history.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/pause.hpp"

namespace ovra::domain {
namespace {

// The widest u32, used for copies and attempts, must be written as plain digits with no sign or
// exponent.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// One golden case: the same entry is written two ways, as the history-file line with fields in
// declaration order and as the event payload whose keys nlohmann sorts alphabetically.
struct HistoryCase {
  std::string name;
  HistoryEntry entry;
  std::string line;         // the history file's line
  std::string value;        // the event payload, as nlohmann writes it
  bool round_trips = true;  // invalid UTF-8 comes back replaced
};

TEST(RecordWrite, HistoryEntryGoldenTexts) {
  const std::vector<HistoryCase> cases = {
      {"bare",
       {"j", std::nullopt, "", JobFormat::Zpl, 0, HistoryOutcome::Done, std::nullopt, std::nullopt,
        0, "", ""},
       R"({"job_id":"j","title":null,"printer":"","format":"zpl","copies":0,"outcome":"done","attempts":0,"received_at":"","finished_at":""})",
       R"({"attempts":0,"copies":0,"finished_at":"","format":"zpl","job_id":"j","outcome":"done","printer":"","received_at":"","title":null})"},
      {"every field, largest counts",
       {"j-2", "Etiqueta", "Zebra", JobFormat::Raw, kMaxU32, HistoryOutcome::Failed, "timeout",
        "sem resposta", kMaxU32, "2026-01-01T00:00:00Z", "2026-01-01T00:00:05.5Z"},
       R"({"job_id":"j-2","title":"Etiqueta","printer":"Zebra","format":"raw","copies":4294967295,"outcome":"failed","error_code":"timeout","message":"sem resposta","attempts":4294967295,"received_at":"2026-01-01T00:00:00Z","finished_at":"2026-01-01T00:00:05.5Z"})",
       R"({"attempts":4294967295,"copies":4294967295,"error_code":"timeout","finished_at":"2026-01-01T00:00:05.5Z","format":"raw","job_id":"j-2","message":"sem resposta","outcome":"failed","printer":"Zebra","received_at":"2026-01-01T00:00:00Z","title":"Etiqueta"})"},
      {"message without a code",
       {"j", std::nullopt, "p", JobFormat::Pdf, 1, HistoryOutcome::Discarded, std::nullopt, "m", 2,
        "r", "f"},
       R"({"job_id":"j","title":null,"printer":"p","format":"pdf","copies":1,"outcome":"discarded","message":"m","attempts":2,"received_at":"r","finished_at":"f"})",
       R"({"attempts":2,"copies":1,"finished_at":"f","format":"pdf","job_id":"j","message":"m","outcome":"discarded","printer":"p","received_at":"r","title":null})"},
      {"escapes and characters beyond ASCII",
       {"a\"b\\c/d", std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "Balcão 日本 😀", JobFormat::Zpl, 1,
        HistoryOutcome::Canceled, "", std::string("x\0y", 3), 1, "r", "f"},
       R"({"job_id":"a\"b\\c/d","title":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(","printer":"Balcão 日本 😀","format":"zpl","copies":1,"outcome":"canceled","error_code":"","message":"x\u0000y","attempts":1,"received_at":"r","finished_at":"f"})",
       R"({"attempts":1,"copies":1,"error_code":"","finished_at":"f","format":"zpl","job_id":"a\"b\\c/d","message":"x\u0000y","outcome":"canceled","printer":"Balcão 日本 😀","received_at":"r","title":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"("})"},
      {"invalid UTF-8 is replaced",
       {"\xff", "a\xc3(b", "\xe2\x82", JobFormat::Zpl, 1, HistoryOutcome::Done, std::nullopt,
        "\xed\xa0\x80z\xc0\xaf", 1, "r", "f"},
       R"({"job_id":"�","title":"a�(b","printer":"�","format":"zpl","copies":1,"outcome":"done","message":"���z��","attempts":1,"received_at":"r","finished_at":"f"})",
       R"({"attempts":1,"copies":1,"finished_at":"f","format":"zpl","job_id":"�","message":"���z��","outcome":"done","printer":"�","received_at":"r","title":"a�(b"})",
       false},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the case name, so one broken case can be told
    // apart from the rest.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_entry_line(c.entry), c.line);
    // The nlohmann dump and the hand-written compact writer must agree byte for byte on the same
    // value, including escapes and replacement of invalid UTF-8.
    EXPECT_EQ(json::dump(history_entry_to_json(c.entry)), c.value);
    EXPECT_EQ(json::write_compact(history_entry_to_json(c.entry)), c.value);
    // The line form is read back, not the payload, and reading must succeed even when the written
    // text holds replacement characters.
    auto back = read_history_entry(c.line);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // In the invalid-UTF-8 case the read entry holds U+FFFD where the bad bytes were, so it cannot
    // equal the original entry.
    if (c.round_trips) {
      EXPECT_EQ(*back, c.entry);
    }
  }
}

// until_unix is left out when absent but written when it is 0, and both int64 extremes, the
// minimum included, are written in full.
TEST(RecordWrite, PauseGoldenTexts) {
  const std::vector<std::pair<Pause, std::string>> cases = {
      {{false, std::nullopt}, R"({"paused":false})"},
      {{true, std::nullopt}, R"({"paused":true})"},
      {{false, 0}, R"({"paused":false,"until_unix":0})"},
      {{true, std::numeric_limits<std::int64_t>::max()},
       R"({"paused":true,"until_unix":9223372036854775807})"},
      {{true, std::numeric_limits<std::int64_t>::min()},
       R"({"paused":true,"until_unix":-9223372036854775808})"},
  };
  // pause_line, the nlohmann dump and the compact writer must all give the same text, and reading
  // that text must give back the same pause.
  for (const auto& [pause, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pause_line(pause), text);
    EXPECT_EQ(json::dump(pause_to_json(pause)), text);
    EXPECT_EQ(json::write_compact(pause_to_json(pause)), text);
    EXPECT_EQ(read_pause(text), pause);
  }
}

// The queue file is written pretty-printed with two-space indent and no trailing newline. Keys
// keep their declaration order (job, attempts, received_at, outcome) rather than being sorted.
TEST(RecordWrite, QueueFileGoldenText) {
  const QueuedJob entry{
      Job{"j\xff", "a\tb", JobFormat::Raw, 4294967295u, "u\x01\x7f", std::string()}, 7, "r\xc3(",
      OutcomeFailed{PrintError{ErrorCode::UnsupportedFormat, "ç\\\"\r"}, false}};
  EXPECT_EQ(write_queued_job(entry),
            "{\n"
            "  \"job\": {\n"
            "    \"id\": \"j�\",\n"
            "    \"printer_system_name\": \"a\\tb\",\n"
            "    \"format\": \"raw\",\n"
            "    \"copies\": 4294967295,\n"
            "    \"content_url\": \"u\\u0001\x7f\",\n"
            "    \"title\": \"\"\n"
            "  },\n"
            "  \"attempts\": 7,\n"
            "  \"received_at\": \"r�(\",\n"
            "  \"outcome\": {\n"
            "    \"status\": \"failed\",\n"
            "    \"error\": {\n"
            "      \"code\": \"unsupported_format\",\n"
            "      \"message\": \"ç\\\\\\\"\\r\"\n"
            "    },\n"
            "    \"retryable\": false\n"
            "  }\n"
            "}");
}

// A field that can be read but not written would be lost from every record written: writing such
// a list is refused outright.
TEST(RecordWrite, AFieldWithoutAWriterIsRefused) {
  struct Two {
    std::string a;
    std::string b;
  };
  // Clearing the write function leaves field b readable but with no writer.
  json::FieldDesc read_only = json::required("b", &Two::b);
  read_only.write = {};
  const json::RecordDesc desc{"struct Two", {json::required("a", &Two::a), read_only}};
  const Two two{"x", "y"};
  // write_record throws instead of quietly writing {"a":"x"} and dropping b.
  EXPECT_THROW((void)json::write_record(desc, &two), std::logic_error);
  const json::RecordDesc both{"struct Two",
                              {json::required("a", &Two::a), json::required("b", &Two::b)}};
  // With a writer for each field, the record is written in the order of the field list.
  EXPECT_EQ(json::write_compact(json::write_record(both, &two)), R"({"a":"x","b":"y"})");
}

}  // namespace
}  // namespace ovra::domain
