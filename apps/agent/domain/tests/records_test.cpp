/*
 * These tests cover the domain's JSON readers and writers and a few helpers around them: history
 * entries, printer descriptions and label-printer detection, release content and update offers,
 * version parsing, the doctor report, pairing replies, network printer lists, and the mapping of
 * IO errors to print errors. Most readers accept both an object and an array form, skip unknown
 * keys, and reject duplicate keys. Error messages are pinned as exact text or as a prefix. Readers
 * that take text add a " at line L column C" position, while readers of an already-parsed value do
 * not.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ovra/domain/config_json.hpp"
#include "ovra/domain/doctor_json.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/pairing.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::domain {
namespace {

// Builds the entry from a Job with no title, so the entry's title stays null.
HistoryEntry sample_entry() {
  Job job{"j1", "Zebra", JobFormat::Pdf, 2, "u", std::nullopt};
  // The job's printer name becomes the entry's printer and its content URL is not kept. Outcome,
  // attempts and both timestamps come from the arguments.
  return new_history_entry(job, HistoryOutcome::Done, 1, "r", "f");
}

TEST(History, LineAndValueForms) {
  HistoryEntry done = sample_entry();
  const std::string line = history_entry_line(done);
  EXPECT_EQ(
      line,
      R"({"job_id":"j1","title":null,"printer":"Zebra","format":"pdf","copies":2,"outcome":"done","attempts":1,"received_at":"r","finished_at":"f"})");
  // The line form reads back to an equal entry.
  EXPECT_EQ(*read_history_entry(line), done);

  HistoryEntry failed = done;
  failed.outcome = HistoryOutcome::Failed;
  // error_code is kept as a free string: a code that names no ErrorCode is written and read back
  // unchanged.
  failed.error_code = "not_a_code";
  failed.message = "m\xff";
  failed.title = "t";
  const std::string failed_line = history_entry_line(failed);
  // The find pins both the field order (outcome, error_code, message, attempts) and the U+FFFD
  // written for the invalid byte in the message.
  EXPECT_NE(
      failed_line.find(R"("outcome":"failed","error_code":"not_a_code","message":"m�","attempts")"),
      std::string::npos)
      << failed_line;
  auto back = read_history_entry(failed_line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->error_code, "not_a_code");

  // The value form's keys come out sorted when dumped, unlike the line form.
  EXPECT_EQ(
      json::dump(history_entry_to_json(done)),
      R"({"attempts":1,"copies":2,"finished_at":"f","format":"pdf","job_id":"j1","outcome":"done","printer":"Zebra","received_at":"r","title":null})");
  EXPECT_EQ(history_outcome_to_json(HistoryOutcome::Discarded), "discarded");
}

TEST(History, Reading) {
  // Builds a history object with no title, error_code or message, so each read below also shows
  // that absent optional fields are accepted.
  auto with = [](const std::string& outcome, const std::string& extra) {
    return R"({"job_id":"j","printer":"p","format":"zpl","copies":1,"outcome":)" + outcome +
           R"(,"attempts":0,"received_at":"r")" + extra + "}";
  };
  // The unknown key "later", with a nested value, is skipped.
  const std::string full = with("\"canceled\"", R"(,"finished_at":"f","later":{"a":[]})");
  auto ok = read_history_entry(full);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->outcome, HistoryOutcome::Canceled);
  // An outcome may also be given as an object whose single key is the variant name.
  EXPECT_EQ(read_history_entry(with(R"({"discarded":null})", R"(,"finished_at":"f")"))->outcome,
            HistoryOutcome::Discarded);
  // The array form takes the eleven fields in declaration order.
  EXPECT_TRUE(read_history_entry(R"(["j",null,"p","zpl",1,"done",null,null,0,"r","f"])"));
  // Trailing white space, the newline included, is accepted, so a line read with its newline still
  // parses.
  EXPECT_TRUE(read_history_entry(full + " \n").has_value());

  // Variant names are case-sensitive. A repeated copies key is reported as a duplicate before its
  // out-of-range value is checked. 4294967296, one past the u32 maximum, and -1 are both rejected.
  // A short array reports its length, while an extra element or extra text after the value reports
  // trailing characters.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {with("\"Done\"", R"(,"finished_at":"f")"),
       "unknown variant `Done`, expected one of `done`, `failed`, `canceled`, `discarded`"},
      {with("\"done\"", ""), "missing field `finished_at`"},
      {with("\"done\"", R"(,"finished_at":"f","copies":4294967296)"), "duplicate field `copies`"},
      {R"({"job_id":"j","printer":"p","format":"zpl","copies":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"job_id":"j","printer":"p","format":"zpl","copies":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["j",null,"p","zpl",1,"done",null,null,0,"r"])",
       "invalid length 10, expected struct HistoryEntry with 11 elements"},
      {R"(["j",null,"p","zpl",1,"done",null,null,0,"r","f","x"])", "trailing characters"},
      {full + "x", "trailing characters"},
      {with("\"printed\"", R"(,"finished_at":"f")"),
       "unknown variant `printed`, expected one of `done`, `failed`, `canceled`, `discarded`"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_history_entry(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Messages are compared by prefix because text reads append a position.
    EXPECT_TRUE(r.error().message.starts_with(error)) << text << "\n  " << r.error().message;
  }
}

// printer_to_json leaves out an absent address or driver and its keys come out sorted.
// printer_to_ordered_json keeps declaration order: system_name, kind, connection, driver, state,
// default.
TEST(Printers, JsonFormsAndKindReading) {
  PrinterInfo network{"Net",
                      PrinterKind::Zpl,
                      PrinterConnection::Network,
                      "192.0.2.2:9100",
                      std::nullopt,
                      PrinterState::Idle,
                      false};
  EXPECT_EQ(
      json::dump(printer_to_json(network)),
      R"({"address":"192.0.2.2:9100","connection":"network","default":false,"kind":"zpl","state":"idle","system_name":"Net"})");
  PrinterInfo spooler{"Doc",
                      PrinterKind::Pdf,
                      PrinterConnection::Spooler,
                      std::nullopt,
                      "Drv",
                      PrinterState::Offline,
                      true};
  EXPECT_EQ(
      json::dump(printer_to_ordered_json(spooler)),
      R"({"system_name":"Doc","kind":"pdf","connection":"spooler","driver":"Drv","state":"offline","default":true})");
  EXPECT_FALSE(printer_to_json(spooler).contains("address"));
  EXPECT_EQ(printers_to_json({network, spooler}).size(), 2u);
  EXPECT_EQ(printer_state_to_json(PrinterState::Printing), "printing");
  EXPECT_EQ(printer_connection_to_json(PrinterConnection::Usb), "usb");

  // A PrinterKind reads from a plain string or from an object with the variant as its single key.
  // Matching is case-sensitive.
  EXPECT_EQ(*json::read_value<PrinterKind>(nlohmann::json("pdf")), PrinterKind::Pdf);
  EXPECT_EQ(*json::read_value<PrinterKind>(nlohmann::json::parse(R"({"zpl":null})")),
            PrinterKind::Zpl);
  EXPECT_EQ(json::read_value<PrinterKind>(nlohmann::json("ZPL")).error().message,
            "unknown variant `ZPL`, expected `zpl` or `pdf`");
}

TEST(Printers, LabelPrinterRule) {
  struct Case {
    std::optional<std::string_view> name, driver, port;
    bool label;
  };
  // The cases show that the name, the driver and the port are all inspected. Matching ignores
  // ASCII case only, so "ZÉBRA" does not match. Because the parts are joined with a space, a
  // phrase split across driver and port still matches. With no name, driver or port, the printer
  // is not a label printer.
  const std::vector<Case> cases = {
      {"ZDesigner GK420t", "Whatever", "USB001", true},
      {"Office Laser 2", "PCL6 Universal", "IP_10.0.0.9", false},
      {"P", "GENERIC / TEXT ONLY", std::nullopt, true},
      {"Drawing office", std::nullopt, std::nullopt, true},
      {"ZEBRA", std::nullopt, std::nullopt, true},
      {"Elgin L42", std::nullopt, std::nullopt, true},
      {"ÉLGIN", "text", "only", true},  // across the joining space
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"ZÉBRA", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_label_printer(c.name, c.driver, c.port), c.label) << c.name.value_or("-");
  }
  // Lowercases ASCII letters only (É is kept), skips the absent driver, and gives one string per
  // present part.
  EXPECT_EQ(printer_match_text("AbÉ", std::nullopt, "X"), (std::vector<std::string>{"abÉ", "x"}));
}

TEST(Releases, ContentAndOfferReading) {
  // A missing platform defaults to "windows-x64", a null size counts as absent, and the extra
  // "type" key is ignored.
  auto release = deserialize_release_content(nlohmann::json::parse(
      R"({"type":"agent.update","version":"0.3.16","url":"u","sha256":"S","signature":"g","size":null})"));
  ASSERT_TRUE(release.has_value()) << release.error().message;
  EXPECT_EQ(release->platform, "windows-x64");
  EXPECT_FALSE(release->size.has_value());

  // Reading from a parsed value gives exact messages with no position. A missing field is named
  // before other checks, and size must be a non-negative integer.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"version":"1","url":"u","sha256":"s"})", "missing field `signature`"},
      {R"({})", "missing field `version`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","platform":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& [text, error] : bad) {
    auto r = deserialize_release_content(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, error);
  }

  // The offer's version is kept as given, spaces included, and unknown keys are skipped.
  auto offer = read_update_offer(
      R"({"available":true,"version":" 1.0.0 ","platform":"linux-x64","url":"u","sha256":"s","signature":"g","size":10,"notes":"n","x":{}})");
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  ASSERT_TRUE(offer->release.has_value());
  EXPECT_EQ(offer->release->version, " 1.0.0 ");
  EXPECT_EQ(offer->release->size, 10u);

  // A release part that fails to read, here through a duplicate url, does not fail the offer: it
  // only leaves release empty. A duplicate available key, by contrast, fails the whole read.
  auto broken = read_update_offer(R"({"url":"u","available":true,"url":"v"})");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->release.has_value());
  EXPECT_FALSE(read_update_offer(R"({"available":false})")->release.has_value());
  // Errors from the offer text carry the line and column where reading stopped.
  EXPECT_EQ(read_update_offer("{}").error().message,
            "missing field `available` at line 1 column 2");
  EXPECT_TRUE(read_update_offer(R"({"available":1})")
                  .error()
                  .message.starts_with("invalid type: integer `1`, expected a boolean"));
  EXPECT_TRUE(read_update_offer(R"({"available":true,"available":true})")
                  .error()
                  .message.starts_with("duplicate field `available`"));
  // The offer has no array form.
  EXPECT_FALSE(read_update_offer("[true]").has_value());
  // The members handed to the release are held as values: a number too large for one fails.
  EXPECT_EQ(read_update_offer(R"({"available":true,"x":1e999})").error().message,
            "number out of range at line 1 column 27");
  auto no_size = deserialize_release_content(
      nlohmann::json::parse(R"({"version":"1","url":"u","sha256":"s","signature":"g"})"));
  // size and notes are both optional in release content.
  ASSERT_TRUE(no_size.has_value()) << no_size.error().message;
  EXPECT_FALSE(no_size->size.has_value());
  EXPECT_FALSE(no_size->notes.has_value());
  // The value reader takes an already-parsed JSON value.
  EXPECT_TRUE(read_update_offer_value(nlohmann::json::parse(R"({"available":false})")));
}

TEST(Releases, Versions) {
  // parse_version trims Unicode white space at both ends and allows a leading plus sign and
  // leading zeros in each part.
  for (const char* text : {" 1.2.3 ", "+1.+2.+3", "01.002.3", "\u00A0\u30001.2.3\u2029\t"}) {
    EXPECT_EQ(parse_version(text), (Version{1, 2, 3})) << text;
  }
  // It rejects anything but exactly three numeric parts, white space inside, prefixes and
  // suffixes, a lone or doubled sign, a part above u64, and the empty string.
  for (const char* text : {"1.2", "1.2.3.4", "1.2.3.", "1..3", "v1.2.3", "1.2.3-beta", "1.-2.3",
                           "1.+.3", "18446744073709551616.0.0", "1.2. 3", "1.2.++3", ""}) {
    EXPECT_FALSE(parse_version(text).has_value()) << text;
  }
  EXPECT_EQ(parse_version("18446744073709551615.0.0"), (Version{UINT64_MAX, 0, 0}));
  // Versions are compared numerically part by part, so 0.4.0 is newer than 0.3.99. An equal
  // version, or a side that does not parse, gives false.
  EXPECT_TRUE(is_newer_version("0.3.16", "0.3.15"));
  EXPECT_TRUE(is_newer_version("0.4.0", "0.3.99"));
  EXPECT_FALSE(is_newer_version("0.3.15", "0.3.15"));
  EXPECT_FALSE(is_newer_version("1.0", "0.1.0"));
  EXPECT_FALSE(is_newer_version("0.3.16", "x"));

  EXPECT_EQ(kUpdateSigningTag.size(), 20u);
  // The hash is lowercased, so hex digests that differ only in case sign the same message, built
  // as tag|version|platform|hash.
  EXPECT_EQ(signed_update_message("1.0.0", "linux-x64", "ABcd"),
            signed_update_message("1.0.0", "linux-x64", "abcd"));
  EXPECT_EQ(signed_update_message("v", "p", "AB"), std::string(kUpdateSigningTag) + "|v|p|ab");

  // Update error texts are fixed Portuguese strings, and some embed the variant's fields.
  EXPECT_EQ(update_error_message(update_error::WrongPlatform{"1.2.3", "linux-arm64"}),
            "versão 1.2.3 é para outra plataforma (linux-arm64)");
  EXPECT_EQ(update_error_message(update_error::Download{"x"}), "download: x");
  EXPECT_EQ(update_error_message(update_error::ShaMismatch{}), "sha256 do binário não confere");

  DoctorReport report;
  // An empty report passes, a Warn check does not fail it, and any Fail check does.
  EXPECT_TRUE(report_passed(report));
  report.checks = {{"a", CheckStatus::Ok, "", {}}, {"b", CheckStatus::Warn, "", {}}};
  EXPECT_TRUE(report_passed(report));
  report.checks.push_back({"c", CheckStatus::Fail, "", {}});
  EXPECT_FALSE(report_passed(report));
}

// The diagnosis report reads back, through its own field lists, as it was written.
TEST(Releases, DoctorReportRoundTrip) {
  // Only name and driver are set, so the defaults of every other field must also survive the round
  // trip.
  PrinterInfo printer;
  printer.system_name = "Zebra";
  printer.driver = "drv";
  // Checks with a hint present and a hint absent, a message holding a quote and a newline, and an
  // all-empty report with no checks or printers.
  const std::vector<DoctorReport> reports = {
      {"0.3.15",
       "linux",
       {{"config", CheckStatus::Ok, "lido", std::nullopt},
        {"api", CheckStatus::Fail, "sem \"resposta\"\n", "verifique a rede"}},
       {printer, PrinterInfo{}}},
      {"", "", {}, {}},
  };
  for (const DoctorReport& report : reports) {
    const std::string text = json::to_text(report);
    auto back = json::read_text<DoctorReport>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, report) << text;
  }
}

TEST(Pairing, StartReply) {
  // Keys arrive in any order among unknown ones, and even an out-of-range 1e999 inside a skipped
  // key does not fail the start reply. expires_in may be 0.
  auto start = read_pair_start(
      R"({"verify_url":"v","expires_in":0,"x":[{}],"code":"C","pair_id":"p","z":{"a":1e999},"expires_at":"e","device_secret":"d","y":null})");
  ASSERT_TRUE(start.has_value()) << start.error().message;
  // The PairStart field order is pair_id, code, device_secret, expires_at, expires_in, verify_url,
  // which is also the order of the array form.
  EXPECT_EQ(*start, (PairStart{"p", "C", "d", "e", 0, "v"}));
  EXPECT_TRUE(read_pair_start(R"(["p","C","d","e",5,"v"])").has_value());

  // When several fields are missing, the one reported is the first in declaration order, as with
  // code before verify_url. expires_in must be a non-negative integer, and a scalar is rejected
  // outright.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"pair_id":"p","code":"C","expires_at":"e","expires_in":1,"verify_url":"v"})",
       "missing field `device_secret`"},
      {R"({"pair_id":"p","device_secret":"d","expires_at":"e","expires_in":1})",
       "missing field `code`"},
      {R"({"expires_in":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"pair_id":"p","pair_id":"p"})", "duplicate field `pair_id`"},
      {R"(["p","C","d","e",5])", "invalid length 5, expected struct PairStart with 6 elements"},
      {R"(["p","C","d","e",5,"v","w"])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct PairStart"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_pair_start(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message.starts_with(error)) << text << "\n  " << r.error().message;
    // Every failure of this text reader carries a position.
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos);
  }
}

TEST(Pairing, PollReply) {
  // The status tag may sit anywhere in the object. Extra keys, such as station_id on an expired
  // reply, are ignored.
  EXPECT_TRUE(
      std::holds_alternative<pair_poll::Pending>(*read_pair_poll(R"({"status":"pending"})")));
  EXPECT_TRUE(std::holds_alternative<pair_poll::Expired>(
      *read_pair_poll(R"({"a":1,"status":"expired","station_id":5})")));
  auto approved = read_pair_poll(
      R"({"station_id":"i","status":"approved","station_token":"t","station_name":"n"})");
  ASSERT_TRUE(approved.has_value()) << approved.error().message;
  EXPECT_EQ(std::get<pair_poll::Approved>(*approved), (pair_poll::Approved{"i", "t", "n"}));
  // The array form puts the status tag first, followed by the variant's fields.
  EXPECT_TRUE(read_pair_poll(R"(["approved","i","t","n"])").has_value());
  EXPECT_TRUE(read_pair_poll(R"(["pending"])").has_value());

  // Tags are case-sensitive and must be strings. Approved needs all its fields, and expired takes
  // no extra array elements. Unlike the start reply, a 1e999 under an unknown key fails here, in
  // both the object and the array form.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `approved`, `expired` at line 1 "
       "column 19"},
      {R"({"status":"done"})", "unknown variant `done`"},
      {R"({"status":1})", "invalid type: integer `1`, expected variant identifier"},
      {"{}", "missing field `status` at line 1 column 2"},
      {R"({"status":"pending","status":"pending"})", "duplicate field `status`"},
      {R"({"status":"approved","station_id":"i"})", "missing field `station_token`"},
      {R"(["approved","i"])",
       "invalid length 1, expected struct variant PairPoll::Approved with 3 elements"},
      {R"(["expired","x"])", "invalid length 1, expected 0 elements in sequence"},
      {"null", "invalid type: null, expected internally tagged enum PairPoll"},
      {R"({"status":"pending","x":1e999})", "number out of range at line 1 column 29"},
      {R"(["pending",1e999])", "number out of range at line 1 column 16"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_pair_poll(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message.starts_with(error)) << text << "\n  " << r.error().message;
  }

  // The server body is appended raw, newlines included, even when it is empty.
  EXPECT_EQ(pairing_error_message(pairing_error::Status{503, ""}), "servidor respondeu 503: ");
  EXPECT_EQ(pairing_error_message(pairing_error::Status{500, "a\nb"}),
            "servidor respondeu 500: a\nb");
  EXPECT_EQ(pairing_error_message(pairing_error::Transport{"x"}), "rede: x");
  EXPECT_EQ(pairing_error_message(pairing_error::Save{"y"}), "falha ao gravar: y");
  EXPECT_EQ(pairing_error_message(pairing_error::Expired{}),
            "o código expirou antes de ser aprovado");
  // The debug form prints the variant name with its fields, the body quoted.
  EXPECT_EQ(pairing_error_debug(pairing_error::Status{503, "b"}),
            "Status { status: 503, body: \"b\" }");
}

TEST(NetworkPrinters, JsonForms) {
  // Keys come out sorted when dumped.
  EXPECT_EQ(json::dump(network_printer_to_json({"A", "h", 9100, "zpl"})),
            R"({"host":"h","kind":"zpl","name":"A","port":9100})");
  // Objects and arrays may be mixed in one list. A missing port becomes 9100 and a missing kind
  // becomes "zpl", in both forms, and unknown keys are ignored.
  auto list = network_printers_from_json(
      nlohmann::json::parse(R"([{"name":"A","host":"h","x":1},["B","g",1,"pdf"],["C","k"]])"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<NetworkPrinterConfig>{
                       {"A", "h", 9100, "zpl"}, {"B", "g", 1, "pdf"}, {"C", "k", 9100, "zpl"}}));

  // The port must be an integer within u16, kind may not be null, and host is required. Arrays
  // take two to four elements. A bare string entry or a top-level map is rejected with an exact
  // message and no position.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([{"name":"A","host":"h","port":"9100"}])", "invalid type: string \"9100\", expected u16"},
      {R"([{"name":"A","host":"h","port":65536}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"name":"A","host":"h","kind":null}])", "invalid type: null, expected a string"},
      {R"([{"name":"A"}])", "missing field `host`"},
      {R"([["A"]])", "invalid length 1, expected struct NetworkPrinterConfig with 4 elements"},
      {R"([["A","h",1,"zpl",5]])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["A"])", "invalid type: string \"A\", expected struct NetworkPrinterConfig"},
      {R"({"name":"A"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, error] : bad) {
    auto r = network_printers_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

TEST(IoErrors, PrintErrorsFromIoErrors) {
  struct Case {
    int err;
    ErrorCode code;
  };
  // ECONNREFUSED, ENOENT and EPIPE mean the printer is offline, while ETIMEDOUT and EAGAIN mean a
  // timeout. Every other errno, including one the platform does not define, falls to SpoolerError.
  for (const auto& c : std::vector<Case>{{ECONNREFUSED, ErrorCode::PrinterOffline},
                                         {ENOENT, ErrorCode::PrinterOffline},
                                         {EPIPE, ErrorCode::PrinterOffline},
                                         {ETIMEDOUT, ErrorCode::Timeout},
                                         {EAGAIN, ErrorCode::Timeout},
                                         {EACCES, ErrorCode::SpoolerError},
                                         {EADDRINUSE, ErrorCode::SpoolerError},
                                         {EINVAL, ErrorCode::SpoolerError},
                                         {ENOSPC, ErrorCode::SpoolerError},
                                         {9999, ErrorCode::SpoolerError}}) {
    const PrintError e = print_error_from_io("ctx", IoError::from_errno(c.err));
    EXPECT_EQ(e.code, c.code) << c.err;
    // The message is the context, ": ", the error text, then " (os error N)" with the raw errno.
    EXPECT_TRUE(e.message.starts_with("ctx: ")) << e.message;
    EXPECT_TRUE(e.message.ends_with(" (os error " + std::to_string(c.err) + ")")) << e.message;
  }
  EXPECT_EQ(print_error_from_io("a", IoError::from_errno(ECONNREFUSED)).message,
            "a: Conexão recusada (os error 111)");
  // An IoError made from a kind and a text gives "context: text" with no errno suffix, and
  // TimedOut maps to Timeout.
  const PrintError made = print_error_from_io("c", IoError::make(IoErrorKind::TimedOut, "lento"));
  EXPECT_EQ(made, (PrintError{ErrorCode::Timeout, "c: lento"}));
  // Each of these other kinds falls to SpoolerError.
  for (auto kind : {IoErrorKind::InvalidData, IoErrorKind::Other, IoErrorKind::Uncategorized,
                    IoErrorKind::WriteZero, IoErrorKind::UnexpectedEof}) {
    EXPECT_EQ(print_error_from_io("c", IoError::make(kind, "x")).code, ErrorCode::SpoolerError);
  }
}

}  // namespace
}  // namespace ovra::domain
