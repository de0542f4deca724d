/*
 * Tests the JSON readers and writers for jobs, job lists and queue entries, along with the attempt
 * and outcome rules. Text reading is checked for defaults, the array form, unknown members and
 * error messages with their line and column. Reading from an already parsed value is checked for
 * its position-free messages. The queue file's exact pretty layout, its round trips, and the error
 * seen when a faulty file is cut at every byte are checked too. The last test covers how
 * mark_failed and mark_done advance attempts and set outcomes.
 */
#include "ovra/domain/job_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ovra::domain {
namespace {

// Builds an object with the four required fields. extra must begin with a comma, and it is placed
// before the closing brace.
std::string job_with(const std::string& extra) {
  return R"({"id":"a","printer_system_name":"p","format":"zpl","content_url":"u")" + extra + "}";
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JobRead, DefaultsAndOptionalFields) {
  auto job = read_job(job_with(""));
  ASSERT_TRUE(job.has_value()) << job.error().message;
  EXPECT_EQ(job->copies, 1u);
  EXPECT_FALSE(job->title.has_value());
  // A copy count of zero is accepted, and a null title reads the same as an absent one.
  EXPECT_EQ(read_job(job_with(R"(,"copies":0,"title":null)"))->copies, 0u);
  EXPECT_FALSE(read_job(job_with(R"(,"title":null)"))->title.has_value());
  // An unknown member is skipped without being read as a value, so 1e999 inside it does not fail
  // the way it does as "copies".
  auto extra = read_job(job_with(R"(,"priority":{"x":[1,null,{"y":1e999}]},"title":"t")"));
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  EXPECT_EQ(extra->title, "t");
  // The array form, with the defaulted fields left off the end.
  auto array = read_job(R"(["a","p","pdf",2,"u","t"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->format, JobFormat::Pdf);
  // Column 15 is the closing bracket: `["a","p","raw"]` is 15 bytes long, and columns count the
  // bytes read on the line.
  EXPECT_EQ(read_job(R"(["a","p","raw"])").error().message,
            "invalid length 4, expected struct Job with 6 elements at line 1 column 15");
  // Five elements are enough, because the title is the defaulted field at the end.
  EXPECT_EQ(read_job(R"(["a","p","raw",1,"u"])")->copies, 1u);
}

TEST(JobRead, ErrorsFromText) {
  // Each message only needs to start with the expected text, but it must also carry a position.
  const std::vector<ErrorCase> cases = {
      {R"({"copies":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {job_with(R"(,"copies":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {job_with(R"(,"copies":"2")"), "invalid type: string \"2\", expected u32"},
      {job_with(R"(,"copies":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {job_with(R"(,"copies":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {job_with(R"(,"copies":-0)"), "invalid type: floating point `-0.0`, expected u32"},
      {job_with(R"(,"copies":1e999)"), "number out of range"},
      {job_with(R"(,"copies":1e2)"), "invalid type: floating point `100.0`, expected u32"},
      {job_with(R"(,"id":"b")"), "duplicate field `id`"},
      {job_with(R"(,"title":1)"), "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      // A repeated key is reported past the white space that follows it.
      {"{\"id\":\"a\",\"id\" \n :\"b\"}", "duplicate field `id` at line 2 column 1"},
      // The record's own error comes before anything that follows it.
      {R"({"id":"a"} x)", "missing field `printer_system_name` at line 1 column 10"},
      {R"({"id":null,"id":"b"})", "invalid type: null, expected a string at line 1 column 10"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"printer_system_name":"p","format":"zpl"})", "missing field `id`"},
      {R"({"id":"a","printer_system_name":"p","format":"zpl"})", "missing field `content_url`"},
      {R"({"id":"a","printer_system_name":"p","format":"ZPL","content_url":"u"})",
       "unknown variant `ZPL`, expected one of `zpl`, `pdf`, `raw`"},
      {R"({"id":"a","printer_system_name":"p","format":{"pdf":1},"content_url":"u"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","printer_system_name":"p","format":{"pdf":null,"zpl":null},"content_url":"u"})",
       "expected value"},
      {R"({"id":"a","printer_system_name":"p","format":{"pdf":{}},"content_url":"u"})",
       "invalid type: map, expected unit"},
      {R"({"id":"a","printer_system_name":"p","format":{},"content_url":"u"})", "expected value"},
      {R"({"id":"a","printer_system_name":"p","format":1,"content_url":"u"})", "expected value"},
      {"\"job\"", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {"[\"a\",\"p\",\"zpl\",1,\"u\",null,7]", "trailing characters at line 1 column 27"},
      {job_with("") + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_job(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << "\n  " << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(
      read_job(R"({"id":"a","printer_system_name":"p","format":{"pdf":null},"content_url":"u"})")
          ->format,
      JobFormat::Pdf);
}

// Messages from a parsed value carry no position and are compared whole. {"pdf":{}} is accepted
// here although it fails as text, and the extra "type" member is ignored.
TEST(JobRead, FromParsedValueHasNoPositionAndLooserUnitForm) {
  auto value = nlohmann::json::parse(
      R"({"type":"job.new","id":"a","printer_system_name":"p","format":{"pdf":{}},"content_url":"u"})");
  auto job = read_job_value(value);
  ASSERT_TRUE(job.has_value()) << job.error().message;
  EXPECT_EQ(job->format, JobFormat::Pdf);

  const std::vector<ErrorCase> cases = {
      {R"({"id":"a","printer_system_name":"p","format":{"pdf":null,"zpl":null},"content_url":"u"})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","printer_system_name":"p","format":1,"content_url":"u"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"id":"a","printer_system_name":"p","format":"zpl","copies":-1,"content_url":"u"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"printer_system_name":"p"})", "missing field `id`"},
      {R"("x")", "invalid type: string \"x\", expected struct Job"},
  };
  for (const auto& c : cases) {
    auto r = read_job_value(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// A single bad element fails the whole list, and an object is not taken as a list.
TEST(JobRead, ListFailsAsAWhole) {
  auto ok = read_jobs("[" + job_with("") + "," + job_with(R"(,"copies":3)") + "]");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  auto bad =
      read_jobs("[" + job_with("") + R"(,{"id":"b","printer_system_name":"p","format":"zpl"}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("missing field `content_url` at line 1"));
  EXPECT_FALSE(read_jobs("{}").has_value());
  EXPECT_FALSE(read_jobs_value(nlohmann::json::parse(R"([{"id":"a"}])")).has_value());
}

// The exact pretty layout uses a two-space indent, writes null for an absent title and an absent
// outcome, and keeps non-ASCII text unescaped.
const char* const kPendingFile = R"({
  "job": {
    "id": "j1",
    "printer_system_name": "Zebra \"A\"",
    "format": "zpl",
    "copies": 1,
    "content_url": "https://x/é",
    "title": null
  },
  "attempts": 0,
  "received_at": "2024-01-01T00:00:00Z",
  "outcome": null
})";

TEST(QueueFile, WritesTheExactLayout) {
  QueuedJob entry{Job{"j1", "Zebra \"A\"", JobFormat::Zpl, 1, "https://x/é", std::nullopt}, 0,
                  "2024-01-01T00:00:00Z", std::nullopt};
  EXPECT_EQ(write_queued_job(entry), kPendingFile);

  entry.attempts = 3;
  entry.job.title = "t";
  entry.outcome = OutcomeFailed{PrintError{ErrorCode::Timeout, "m\n"}, true};
  EXPECT_EQ(write_queued_job(entry), R"({
  "job": {
    "id": "j1",
    "printer_system_name": "Zebra \"A\"",
    "format": "zpl",
    "copies": 1,
    "content_url": "https://x/é",
    "title": "t"
  },
  "attempts": 3,
  "received_at": "2024-01-01T00:00:00Z",
  "outcome": {
    "status": "failed",
    "error": {
      "code": "timeout",
      "message": "m\n"
    },
    "retryable": true
  }
})");
  auto back = read_queued_job(write_queued_job(entry));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The written failed outcome reads back equal to the entry.
  EXPECT_EQ(*back, entry);

  entry.outcome = OutcomeDone{};
  const std::string done = write_queued_job(entry);
  // A done outcome holds only its status.
  EXPECT_TRUE(done.ends_with("\"outcome\": {\n    \"status\": \"done\"\n  }\n}"));
  EXPECT_EQ(*read_queued_job(done), entry);
}

TEST(QueueFile, PendingEntryWithoutOutcomeWritesNull) {
  const std::string file =
      R"({"job":{"id":"j1","printer_system_name":"Zebra \"A\"","format":"zpl","content_url":"https://x/é"},"attempts":0,"received_at":"2024-01-01T00:00:00Z"})";
  auto entry = read_queued_job(file);
  ASSERT_TRUE(entry.has_value()) << entry.error().message;
  // Missing copies, title and outcome read as their defaults, so writing the entry back gives the
  // full layout.
  EXPECT_FALSE(entry->outcome.has_value());
  EXPECT_EQ(write_queued_job(*entry), kPendingFile);
  // Trailing white space is accepted.
  EXPECT_TRUE(read_queued_job(std::string(kPendingFile) + "\n\t ").has_value());
  auto trailing = read_queued_job(std::string(kPendingFile) + "x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters at line 13 column 2");
}

TEST(QueueFile, OutcomeReading) {
  const std::string head =
      R"({"job":{"id":"a","printer_system_name":"p","format":"zpl","content_url":"u"},"attempts":1,"received_at":"t","outcome":)";
  auto read = [&](const std::string& outcome) { return read_queued_job(head + outcome + "}"); };

  // Outcome members may come in any order, with unknown ones ignored, even before "status".
  auto done = read(R"({"extra":[1],"status":"done"})");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(std::holds_alternative<OutcomeDone>(*done->outcome));

  auto failed = read(
      R"({"retryable":false,"status":"failed","error":{"code":{"bad_content":{}},"message":"m","x":1}})");
  ASSERT_TRUE(failed.has_value()) << failed.error().message;
  EXPECT_EQ(std::get<OutcomeFailed>(*failed->outcome),
            (OutcomeFailed{PrintError{ErrorCode::BadContent, "m"}, false}));
  // The array form is status, error, retryable.
  auto array_form = read(R"(["failed",{"code":"timeout","message":"m"},true])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  EXPECT_TRUE(std::get<OutcomeFailed>(*array_form->outcome).retryable);

  const std::vector<ErrorCase> cases = {
      {R"({"status":"DONE"})", "unknown variant `DONE`, expected `done` or `failed` at line 1"},
      {"{}", "missing field `status` at line 1"},
      {R"({"status":"failed","error":{"code":"timeout","message":"m"}})",
       "missing field `retryable` at line 1"},
      {R"({"status":"failed","retryable":true})", "missing field `error` at line 1"},
      {R"({"status":"failed","retryable":true,"error":{"message":"m"}})",
       "missing field `code` at line 1"},
      {R"({"status":"failed","retryable":true,"error":{"code":"nope","message":"m"}})",
       "unknown variant `nope`, expected one of `printer_offline`, `spooler_error`, `timeout`, "
       "`bad_content`, `unsupported_format` at line 1"},
      {R"("done")", "invalid type: string \"done\", expected internally tagged enum Outcome"},
      {R"({"status":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["done",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"status":"failed","retryable":"yes","error":{"code":"timeout","message":"m"}})",
       "invalid type: string \"yes\", expected a boolean at line 1"},
      // Members are held until the tag is known, so one that cannot be held fails at once.
      {R"({"status":"done","x":[1e999]})", "number out of range at line 1 column 145"},
      {R"({"status":"done","status":"done"})", "duplicate field `status` at line 1 column 143"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << "\n  " << r.error().message;
  }
  // A field-less array of a queue entry.
  EXPECT_EQ(read_queued_job("[]").error().message,
            "invalid length 0, expected struct QueuedJob with 4 elements at line 1 column 2");
}

// The place of an error as the reader writes it, from a byte offset.
std::string place(const std::string& text, std::size_t offset) {
  const std::string before = text.substr(0, offset);
  const auto newline = before.rfind('\n');
  const std::size_t column = newline == std::string::npos ? offset : offset - newline - 1;
  return " at line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
         " column " + std::to_string(column);
}

// A fault in a queue file is reported as soon as the text that shows it has been read, also when
// the file breaks off later; a cut before that point is the reader's end-of-text error.
TEST(QueueFile, TruncatedFileReportsTheFirstErrorInTextOrder) {
  const std::string file = write_queued_job(
      QueuedJob{Job{"j1", "p", JobFormat::Zpl, 2, "u", "t"}, 3, "2024-01-01T00:00:00Z",
                OutcomeFailed{PrintError{ErrorCode::Timeout, "m"}, true}});
  struct Fault {
    std::string from;
    std::string to;  // '|' marks the place of the error
    std::string error;
    bool at_end = false;    // placed where the text stops rather than at the mark
    std::size_t later = 0;  // bytes past the mark that must be read before the fault is known
  };
  const std::vector<Fault> faults = {
      {R"("id": "j1",)", R"("id": "j1", "id"|: "j2",)", "duplicate field `id`"},
      {R"("copies": 2)", R"("copies": -1|)", "invalid value: integer `-1`, expected u32"},
      {R"("copies": 2)", R"("copies": "2"|)", "invalid type: string \"2\", expected u32"},
      {R"("format": "zpl")", R"("format": "ZPL"|)",
       "unknown variant `ZPL`, expected one of `zpl`, `pdf`, `raw`"},
      {R"("format": "zpl")", R"("format": 1|)", "expected value"},
      {R"("format": "zpl")", R"("format": {"zpl": null|, "pdf": null})", "expected value", false,
       1},
      {R"("title": "t")", R"("title": 5|)", "invalid type: integer `5`, expected a string"},
      // A missing field is only known at the record's closing brace.
      {"\"content_url\": \"u\",\n", "", "missing field `content_url`"},
      {R"("attempts": 3,)", R"("attempts": 3, "attempts"|: 3,)", "duplicate field `attempts`"},
      {R"("status": "failed",)", R"("status": "DONE"|,)",
       "unknown variant `DONE`, expected `done` or `failed`"},
      {R"("status": "failed",)", R"("status": "failed", "status"|: "failed",)",
       "duplicate field `status`"},
      // The fields of an outcome are read once the whole outcome is read.
      {R"("retryable": true)", R"("retryable": "yes")",
       "invalid type: string \"yes\", expected a boolean", true},
  };
  for (const auto& fault : faults) {
    std::string text = file;
    const std::size_t at = text.find(fault.from);
    ASSERT_NE(at, std::string::npos) << fault.from;
    std::string to = fault.to;
    std::size_t place_at = 0;
    if (const auto mark = to.find('|'); mark != std::string::npos) {
      to.erase(mark, 1);
      place_at = at + mark;
    }
    text.replace(at, fault.from.size(), to);
    // The first closing brace in the file is the job's, because no string before it contains one.
    if (fault.to.empty()) place_at = text.find('}') + 1;  // the job's closing brace
    // The known point is the outcome's closing brace, after retryable, and the error's place is
    // wherever the cut ends.
    if (fault.at_end) place_at = text.find('}', text.find("\"retryable\"")) + 1;
    const std::size_t known = place_at + fault.later;
    // The loop includes n == text.size(), so the whole faulty file is read too.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      auto r = read_queued_job(cut);
      ASSERT_FALSE(r.has_value()) << cut;
      if (n < known) {
        EXPECT_TRUE(r.error().message.starts_with("EOF while parsing"))
            << cut << "\n  " << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, fault.error + place(cut, fault.at_end ? n : place_at)) << cut;
      }
    }
  }
}

TEST(JobRules, AttemptsAndOutcomes) {
  QueuedJob entry;
  // Two retryable failures raise attempts but leave the outcome open. The third failure fixes a
  // retryable failed outcome.
  for (std::uint32_t k = 1; k <= 2; ++k) {
    mark_failed(entry, PrintError{ErrorCode::Timeout, "t"});
    EXPECT_EQ(entry.attempts, k);
    EXPECT_FALSE(entry.outcome.has_value());
  }
  mark_failed(entry, PrintError{ErrorCode::Timeout, "t"});
  EXPECT_EQ(entry.attempts, 3u);
  EXPECT_EQ(std::get<OutcomeFailed>(*entry.outcome),
            (OutcomeFailed{PrintError{ErrorCode::Timeout, "t"}, true}));

  QueuedJob bad;
  // Bad content fails on the first attempt, and the failure is not retryable.
  mark_failed(bad, PrintError{ErrorCode::BadContent, "b"});
  EXPECT_EQ(bad.attempts, 1u);
  EXPECT_FALSE(std::get<OutcomeFailed>(*bad.outcome).retryable);

  QueuedJob late;
  late.attempts = 5;
  // An entry already past the threshold gets an outcome on its next failure.
  mark_failed(late, PrintError{ErrorCode::PrinterOffline, "o"});
  EXPECT_EQ(late.attempts, 6u);
  EXPECT_TRUE(late.outcome.has_value());

  // mark_done also counts an attempt, and then replaces the failed outcome.
  mark_done(bad);
  EXPECT_EQ(bad.attempts, 2u);
  EXPECT_TRUE(std::holds_alternative<OutcomeDone>(*bad.outcome));

  QueuedJob saturated;
  saturated.attempts = UINT32_MAX;
  // The attempt count saturates rather than wrapping to zero.
  mark_done(saturated);
  EXPECT_EQ(saturated.attempts, UINT32_MAX);

  EXPECT_EQ((PrintError{ErrorCode::Timeout, "abc"}).to_string(), "timeout: abc");
  // A stored outcome maps to the report of the same kind, keeping the error and retryable flag.
  const auto report =
      job_report("j", OutcomeFailed{PrintError{ErrorCode::SpoolerError, "s"}, true});
  EXPECT_EQ(report, JobReport(report::Failed{"j", PrintError{ErrorCode::SpoolerError, "s"}, true}));
  EXPECT_EQ(job_report("j", OutcomeDone{}), JobReport(report::Done{"j"}));
  EXPECT_EQ(job_format_to_json(JobFormat::Raw), "raw");
  EXPECT_EQ(error_code_to_json(ErrorCode::UnsupportedFormat), "unsupported_format");
}

}  // namespace
}  // namespace ovra::domain
