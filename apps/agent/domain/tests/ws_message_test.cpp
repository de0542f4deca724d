/*
 * Tests the server-message reader (variants, tag rules, error texts), the client-message writer
 * (member order, escaping and U+FFFD replacement in golden texts), round trips through the record
 * readers, and content_url masking. `kJob` and `usb_printer` give the cases shared fragments and a
 * base printer. `read_back` rebuilds an agent message from written text through the JSON parse,
 * tag and record readers, so that writing and reading go through the same field lists.
 */
#include "ovra/domain/ws_message.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/printer_json.hpp"

namespace ovra::domain {
namespace {

using namespace server_message;

// The job's required members without braces or tag, so that cases can put "type" before or after
// them and add members around them.
const std::string kJob =
    R"("id":"j1","printer_system_name":"zebra","format":"zpl","content_url":"https://c/1")";

TEST(ServerMessageRead, VariantsAndTagRules) {
  // The text carries no copies and no last member, so these expected values pin what the reader
  // fills in: 1 and none.
  Job job{"j1", "zebra", JobFormat::Zpl, 1, "https://c/1", std::nullopt};
  Release release{"1.2.3", "linux-x64", "https://u", "ab", "sig", 10, std::nullopt};
  struct Case {
    std::string text;
    ServerMessage expected;
  };
  // Tag matching is exact after escapes are resolved: a changed case or a leading blank gives
  // Unknown, not an error. Members the variant does not read, nested ones included, are ignored.
  const std::vector<Case> cases = {
      {R"({"type":"job.new",)" + kJob + "}", JobNew{job}},
      // The tag need not come first; white space around the object is allowed.
      {" {" + kJob + R"(,"type":"job.new","extra":[1,{"a":null}]} )", JobNew{job}},
      {R"({"id":"j9","type":"job.cancel","why":1})", JobCancel{"j9"}},
      {R"({"type":"agent.update","version":"1.2.3","platform":"linux-x64","url":"https://u",)"
       R"("sha256":"ab","signature":"sig","size":10})",
       AgentUpdate{release}},
      {R"({"type":"update.check","version":"x","n":[1]})", UpdateCheck{}},
      {R"({"type":"job.NEW",)" + kJob + "}", Unknown{}},
      {R"({"type":" job.new",)" + kJob + "}", Unknown{}},
      {R"({"type":"printer.reboot","id":5,"deep":{"x":[]}})", Unknown{}},
      // The tag's escapes are resolved before the comparison.
      {R"({"type":"job\u002ecancel","id":"j2"})", JobCancel{"j2"}},
      // The array form: the tag, then the variant's members in order.
      {R"(["job.cancel","j3"])", JobCancel{"j3"}},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would be
    // invalid.
    auto got = deserialize_server_message(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Each error is matched as a substring of the reader's text. The last case's empty part only
// requires that a frame with a byte that is not UTF-8 fails, whatever its text.
TEST(ServerMessageRead, BadFramesFailWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `type`"},
      {R"({"type":5,"id":"x"})", "expected variant identifier"},
      {R"({"type":null})", "expected variant identifier"},
      {R"({"type":"job.new","id":"j1"})", "missing field `printer_system_name`"},
      {R"({"type":"job.new",)" + kJob + R"(,"copies":"2"})", "invalid type"},
      {R"({"type":"job.cancel"})", "missing field `id`"},
      {R"({"type":"job.cancel","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"type":"job.cancel","type":"job.cancel","id":"a"})", "duplicate field `type`"},
      {R"({"type":"job.cancel","id":7})", "invalid type"},
      {R"({"type":"agent.update","version":"1"})", "missing field `url`"},
      {R"({"type":"update.check"} {})", "trailing characters"},
      {R"({"type":"job.cancel","id":"a")", "EOF while parsing"},
      {"[]", "missing field `type`"},
      {"42", "internally tagged enum ServerMessage"},
      {"", "EOF while parsing"},
      {"{\"type\":\"job.cancel\",\"id\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    auto got = deserialize_server_message(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos)
        << c.text << " -> " << got.error().message;
  }
}

// The quotes in the name exercise escaping. With no address or driver set, the written member
// lists below leave both out.
PrinterInfo usb_printer() {
  PrinterInfo p;
  p.system_name = "Zebra \"ZD\"";
  p.kind = PrinterKind::Zpl;
  p.connection = PrinterConnection::Usb;
  p.state = PrinterState::Idle;
  return p;
}

// `net` sets every optional field, so its expected text shows where address and driver fall in
// declared order: between connection and state.
TEST(ClientMessageWrite, MembersInDeclaredOrder) {
  PrinterInfo net = usb_printer();
  net.system_name = "rede";
  net.kind = PrinterKind::Pdf;
  net.connection = PrinterConnection::Network;
  net.address = "10.0.0.5:9100";
  net.driver = "drv";
  net.state = PrinterState::Offline;
  net.is_default = true;
  struct Case {
    AgentMessage message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {agent_message::Hello{"0.3.15", "linux", "linux-x64", "estação", {}},
       R"({"type":"hello","version":"0.3.15","os":"linux","platform":"linux-x64",)"
       R"("station_name":"estação","printers":[]})"},
      {agent_message::Heartbeat{"2026-01-01T00:00:00Z"},
       R"({"type":"heartbeat","at":"2026-01-01T00:00:00Z"})"},
      {agent_message::PrintersUpdate{{usb_printer(), net}},
       R"({"type":"printers.update","printers":[{"system_name":"Zebra \"ZD\"","kind":"zpl",)"
       R"("connection":"usb","state":"idle","default":false},{"system_name":"rede","kind":"pdf",)"
       R"("connection":"network","address":"10.0.0.5:9100","driver":"drv","state":"offline",)"
       R"("default":true}]})"},
      {agent_message::Report{report::Ack{"a/1"}}, R"({"type":"job.ack","job_id":"a/1"})"},
      {agent_message::Report{report::Done{"d"}}, R"({"type":"job.done","job_id":"d"})"},
      {agent_message::Report{report::Canceled{"c"}}, R"({"type":"job.canceled","job_id":"c"})"},
      {agent_message::Report{report::Failed{"f", {ErrorCode::Timeout, "linha 1\n\"x\""}, false}},
       R"({"type":"job.failed","job_id":"f","error":"timeout","message":"linha 1\n\"x\"",)"
       R"("retryable":false})"},
      {agent_message::Report{report::Failed{"g", {ErrorCode::BadContent, "\xff"}, true}},
       "{\"type\":\"job.failed\",\"job_id\":\"g\",\"error\":\"bad_content\",\"message\":"
       "\"\xEF\xBF\xBD\",\"retryable\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_client_message(c.message), c.text);
}

// The printer report in its three forms (a message's member, a value with sorted keys, the
// diagnosis's indented text), with escapes and every kind of broken UTF-8 the spooler may hand
// over in a name, an address or a driver.
TEST(ClientMessageWrite, PrinterReportGoldenTexts) {
  PrinterInfo odd;
  // The length is given because the name holds a NUL; without it the string would end at "\0" and
  // lose the last two bytes.
  odd.system_name = std::string("a\"\\/\b\f\n\r\t\x01\x7f\0z", 13);
  odd.kind = PrinterKind::Pdf;
  odd.connection = PrinterConnection::Spooler;
  // \xe2\x82 is a valid start broken off by "(", so it becomes one U+FFFD. The "(" is kept, and
  // \xff and \xfe each become their own, giving the r ( r r of `address`.
  odd.address = "\xe2\x82(\xff\xfe";
  // \xed cannot be followed by \xa0 here, so \xed, \xa0, \x80, \xc0 and \xaf each become one
  // U+FFFD. The broken-off four-byte start \xf0\x9f\x98 becomes a single one, giving six.
  odd.driver = "\xed\xa0\x80\xc0\xaf\xf0\x9f\x98";
  odd.state = PrinterState::Printing;
  PrinterInfo plain = usb_printer();
  plain.state = PrinterState::Error;
  const std::vector<PrinterInfo> printers{odd, plain};
  struct Case {
    std::string name;
    std::string written;
    std::string golden;
  };
  // One U+FFFD for each broken sequence's longest valid start, or for a byte that starts none.
  const std::string r = "\xEF\xBF\xBD";
  const std::string name = R"("a\"\\/\b\f\n\r\t\u0001)"
                           "\x7f"
                           R"(\u0000z")";
  const std::string address = "\"" + r + "(" + r + r + "\"";
  const std::string driver = "\"" + r + r + r + r + r + r + "\"";
  const std::string ordered =
      R"([{"system_name":)" + name + R"(,"kind":"pdf","connection":"spooler","address":)" +
      address + R"(,"driver":)" + driver + R"(,"state":"printing","default":false},)" +
      R"({"system_name":"Zebra \"ZD\"","kind":"zpl","connection":"usb","state":"error",)" +
      R"("default":false}])";
  // The same values with keys in ascending order. The plain printer again has no address or driver
  // member.
  const std::string sorted =
      R"([{"address":)" + address + R"(,"connection":"spooler","default":false,"driver":)" +
      driver + R"(,"kind":"pdf","state":"printing","system_name":)" + name + "}," +
      R"({"connection":"usb","default":false,"kind":"zpl","state":"error",)" +
      R"("system_name":"Zebra \"ZD\""}])";
  // Every writer of a printer must produce the same escapes and replacements: the message members,
  // the sorted value through both writers, and the indented diagnosis text.
  const std::vector<Case> cases = {
      {"hello", serialize_client_message(agent_message::Hello{"v", "o", "p", "s", printers}),
       R"({"type":"hello","version":"v","os":"o","platform":"p","station_name":"s","printers":)" +
           ordered + "}"},
      {"printers.update", serialize_client_message(agent_message::PrintersUpdate{printers}),
       R"({"type":"printers.update","printers":)" + ordered + "}"},
      {"sorted", json::write_compact(printers_to_json(printers)), sorted},
      {"sorted, nlohmann's text", json::dump(printers_to_json(printers)), sorted},
      {"ordered, indented", json::dump(printer_to_ordered_json(odd), 2),
       "{\n  \"system_name\": " + name + ",\n  \"kind\": \"pdf\",\n  \"connection\": " +
           "\"spooler\",\n  \"address\": " + address + ",\n  \"driver\": " + driver +
           ",\n  \"state\": \"printing\",\n  \"default\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.golden);
  }
}

// A message read back through the same field lists it was written from.
std::expected<AgentMessage, std::string> read_back(std::string_view text) {
  // Anything but exactly one well-formed JSON value, such as broken syntax or text after the
  // value, is refused before the tag is read.
  const json::Document doc = json::parse_partial(text);
  if (doc.syntax || doc.trailing) return std::unexpected("not one JSON value");
  const json::Ctx ctx{text, json::Mode::Text, nullptr};
  // Splits the object into the variant's index and the remaining members, which the record reader
  // then reads.
  auto tagged = json::read_tag(doc.value, ctx, json::agent_message_tag());
  if (!tagged) return std::unexpected(tagged.error().message);
  // Fills a default-constructed record from the remaining members through the same description the
  // writer uses. A reader error is passed on as its text.
  const auto as = [&]<class R>(R record) -> std::expected<R, std::string> {
    auto read = json::read_record(tagged->rest, ctx.content(), json::RecordOf<R>::desc(), &record);
    if (!read) return std::unexpected(read.error().message);
    return record;
  };
  const auto message = [](auto read) -> std::expected<AgentMessage, std::string> {
    if (!read) return std::unexpected(read.error());
    return AgentMessage{std::move(*read)};
  };
  const auto report = [](auto read) -> std::expected<AgentMessage, std::string> {
    if (!read) return std::unexpected(read.error());
    return agent_message::Report{std::move(*read)};
  };
  // The indices follow the order of `agent_message_tag`. Any index above 5 falls to Failed.
  switch (tagged->variant) {
    case 0:
      return message(as(agent_message::Hello{}));
    case 1:
      return message(as(agent_message::Heartbeat{}));
    case 2:
      return message(as(agent_message::PrintersUpdate{}));
    case 3:
      return report(as(report::Ack{}));
    case 4:
      return report(as(report::Done{}));
    case 5:
      return report(as(report::Canceled{}));
    default:
      return report(as(report::Failed{}));
  }
}

// Empty strings, empty printer lists and an empty driver are included, so the round trip must keep
// empty values apart from absent ones.
TEST(ClientMessageWrite, EveryMessageAndPrinterReadsBackAsWritten) {
  PrinterInfo net = usb_printer();
  net.connection = PrinterConnection::Network;
  net.address = "10.0.0.5:9100";
  net.driver = "";
  net.state = PrinterState::Offline;
  net.is_default = true;
  const std::vector<AgentMessage> messages = {
      agent_message::Hello{"0.3.15", "linux", "linux-x64", "Balcão \"1\"", {usb_printer(), net}},
      agent_message::Hello{"", "", "", "", {}},
      agent_message::Heartbeat{"2026-01-01T00:00:00Z"},
      agent_message::PrintersUpdate{{net}},
      agent_message::PrintersUpdate{{}},
      agent_message::Report{report::Ack{"a/1"}},
      agent_message::Report{report::Done{"d"}},
      agent_message::Report{report::Canceled{""}},
      agent_message::Report{report::Failed{"f", {ErrorCode::PrinterOffline, "linha\n"}, true}},
      agent_message::Report{report::Failed{"g", {ErrorCode::UnsupportedFormat, ""}, false}},
  };
  for (const AgentMessage& message : messages) {
    const std::string text = serialize_client_message(message);
    auto back = read_back(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, message) << text;
  }
  // Each printer is also read back from its own text and from the sorted value, so all three forms
  // must carry the same fields.
  for (const PrinterInfo& printer : {usb_printer(), net}) {
    const std::string text = json::to_text(printer);
    auto back = json::read_text<PrinterInfo>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, printer) << text;
    auto sorted = json::read_value<PrinterInfo>(printer_to_json(printer));
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message;
    EXPECT_EQ(*sorted, printer);
  }
}

// Masking replaces everything up to the next quote, even an escaped one: `a\"b` leaves `"b`. A
// value cut off with no closing quote is masked to the end of the text. An empty value still
// becomes ***. A space after the colon stops the match, and nested keys are masked too.
TEST(ContentUrlMask, MasksEveryValueUpToItsQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"job.new","content_url":"https://c/x?sig=1","id":"a"})",
       R"({"type":"job.new","content_url":"***","id":"a"})"},
      {R"({"content_url":"u1","x":{"content_url":"u2"}})",
       R"({"content_url":"***","x":{"content_url":"***"}})"},
      {R"({"id":"a","content_url":"https://cut)", R"({"id":"a","content_url":"***)"},
      {R"({"content_url": "spaced"})", R"({"content_url": "spaced"})"},
      {R"({"content_url":"a\"b"})", R"({"content_url":"***"b"})"},
      {R"({"content_url":""})", R"({"content_url":"***"})"},
      {"plain", "plain"},
  };
  // Text with no content_url key comes back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_content_url(in), out) << in;
}

}  // namespace
}  // namespace ovra::domain
