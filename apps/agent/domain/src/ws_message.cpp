/*
 * Converts between JSON text and two message types: ServerMessage (read) and AgentMessage
 * (written). Both are objects whose "type" member names the variant. Reading parses the text, lets
 * read_tag turn the tag into an index into a name list, and then read_variant fills that
 * alternative from the remaining members. Writing selects the tag name from the alternative's
 * index and writes the record's fields beside it. In both directions, the order of each name list
 * must follow the order of the variant's alternatives. redact_content_url masks content_url values
 * in text that has already been written.
 */
#include "ovra/domain/ws_message.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/printer_json.hpp"

namespace ovra::domain {

namespace json {

namespace {

const TagDesc& server_message_tag() {
  // Each position is the case that read_variant switches on, so a new message needs an entry here
  // and a case there.
  static constexpr std::array<std::string_view, 4> kVariants{"job.new", "job.cancel",
                                                             "agent.update", "update.check"};
  static const TagDesc tag{"type", "internally tagged enum ServerMessage", kVariants, true};
  return tag;
}

Status read_variant(std::expected<Tagged, Error> tagged, const Ctx& ctx, ServerMessage& out) {
  static const RecordDesc cancel_desc{"struct variant ServerMessage::JobCancel",
                                      {required("id", &server_message::JobCancel::id)}};
  // A tag that cannot be read fails before any member is looked at.
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Ctx content = ctx.content();
  switch (tagged->variant) {
    case 0: {
      server_message::JobNew message;
      // The job's fields are read from the message object itself, beside "type", rather than from
      // a nested member.
      if (auto s = read_record(tagged->rest, content, RecordOf<Job>::desc(), &message.job); !s) {
        return s;
      }
      out = std::move(message);
      return {};
    }
    case 1: {
      server_message::JobCancel message;
      // JobCancel is read as a whole record, unlike the other variants, which fill a single
      // member.
      if (auto s = read_record(tagged->rest, content, cancel_desc, &message); !s) return s;
      out = std::move(message);
      return {};
    }
    case 2: {
      server_message::AgentUpdate message;
      auto s = read_record(tagged->rest, content, RecordOf<Release>::desc(), &message.release);
      if (!s) return s;
      out = std::move(message);
      return {};
    }
    // This variant carries no fields, so any other members are not read.
    case 3:
      out = server_message::UpdateCheck{};
      return {};
    // Any index past the four listed names yields Unknown rather than an error.
    default:
      out = server_message::Unknown{};
      return {};
  }
}

}  // namespace

Status Reader<ServerMessage>::read(const Value& value, const Ctx& ctx, ServerMessage& out) {
  return read_variant(read_tag(value, ctx, server_message_tag()), ctx, out);
}

}  // namespace json

// As json::read_text, but the message's members are handed to its variant, not copied: a frame
// may be large.
std::expected<ServerMessage, JsonError> deserialize_server_message(std::string_view text) {
  // Errors are reported in text order: first the message's own error, then a syntax error in the
  // text, then trailing characters.
  json::Document doc = json::parse_partial(text);
  // The pointer stays valid, because only doc.value is moved below and doc.syntax is left in
  // place.
  const json::Ctx ctx{text, json::Mode::Text, doc.syntax ? &*doc.syntax : nullptr};
  ServerMessage out;
  auto tagged = json::read_tag(std::move(doc.value), ctx, json::server_message_tag());
  if (auto s = json::read_variant(std::move(tagged), ctx, out); !s) {
    return std::unexpected(json::to_json_error(s.error(), ctx));
  }
  if (doc.syntax) return std::unexpected(json::to_json_error(*doc.syntax, ctx));
  if (doc.trailing) return std::unexpected(json::to_json_error(*doc.trailing, ctx));
  return out;
}

namespace json {

namespace {

// A member of a member, written among the record's own: a failure's code and message.
template <class T, class M, class N>
FieldDesc flattened(std::string_view name, M T::*outer, N M::*inner) {
  // Reads and writes a field that appears among the record's own members but is stored in a member
  // of a member. For example, "error" goes to Failed::error.code.
  return FieldDesc{name,
                   Presence::Required,
                   [outer, inner](const Value& v, const Ctx& c, void* out) {
                     return Reader<N>::read(v, c, (static_cast<T*>(out)->*outer).*inner);
                   },
                   {},
                   [outer, inner](const void* in) -> std::optional<Ordered> {
                     return Writer<N>::write((static_cast<const T*>(in)->*outer).*inner);
                   }};
}

}  // namespace

// Lists the names of all AgentMessage alternatives except the last, followed by every JobReport
// kind. The static_assert keeps the count in step with the two variants.
const TagDesc& agent_message_tag() {
  static constexpr std::array<std::string_view, 7> kVariants{
      "hello", "heartbeat", "printers.update", "job.ack", "job.done", "job.canceled", "job.failed"};
  static_assert(kVariants.size() ==
                std::variant_size_v<AgentMessage> - 1 + std::variant_size_v<JobReport>);
  static const TagDesc tag{"type", "internally tagged enum AgentMessage", kVariants};
  return tag;
}

const RecordDesc& RecordOf<agent_message::Hello>::desc() {
  using M = agent_message::Hello;
  static const RecordDesc desc{"struct variant AgentMessage::Hello",
                               {
                                   required("version", &M::version),
                                   required("os", &M::os),
                                   required("platform", &M::platform),
                                   required("station_name", &M::station_name),
                                   required("printers", &M::printers),
                               }};
  return desc;
}

const RecordDesc& RecordOf<agent_message::Heartbeat>::desc() {
  static const RecordDesc desc{"struct variant AgentMessage::Heartbeat",
                               {required("at", &agent_message::Heartbeat::at)}};
  return desc;
}

const RecordDesc& RecordOf<agent_message::PrintersUpdate>::desc() {
  static const RecordDesc desc{"struct variant AgentMessage::PrintersUpdate",
                               {required("printers", &agent_message::PrintersUpdate::printers)}};
  return desc;
}

const RecordDesc& RecordOf<report::Ack>::desc() {
  static const RecordDesc desc{"struct variant AgentMessage::JobAck",
                               {required("job_id", &report::Ack::job_id)}};
  return desc;
}

const RecordDesc& RecordOf<report::Done>::desc() {
  static const RecordDesc desc{"struct variant AgentMessage::JobDone",
                               {required("job_id", &report::Done::job_id)}};
  return desc;
}

const RecordDesc& RecordOf<report::Canceled>::desc() {
  static const RecordDesc desc{"struct variant AgentMessage::JobCanceled",
                               {required("job_id", &report::Canceled::job_id)}};
  return desc;
}

const RecordDesc& RecordOf<report::Failed>::desc() {
  using F = report::Failed;
  // The failure's code and message appear as flat "error" and "message" members beside job_id, not
  // as a nested object.
  static const RecordDesc desc{"struct variant AgentMessage::JobFailed",
                               {
                                   required("job_id", &F::job_id),
                                   flattened("error", &F::error, &PrintError::code),
                                   flattened("message", &F::error, &PrintError::message),
                                   required("retryable", &F::retryable),
                               }};
  return desc;
}

}  // namespace json

// The tag index is the alternative's position. Reports are numbered on from the Report
// alternative's own position.
std::string serialize_client_message(const AgentMessage& message) {
  const auto tagged = [](std::size_t variant, const auto& record) {
    using R = std::decay_t<decltype(record)>;
    return json::write_compact(json::write_tagged(json::agent_message_tag(), variant,
                                                  &json::RecordOf<R>::desc(), &record));
  };
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, agent_message::Report>) {
          // The last message; the reports' variants follow the other messages'.
          static_assert(
              std::is_same_v<
                  std::variant_alternative_t<std::variant_size_v<AgentMessage> - 1, AgentMessage>,
                  agent_message::Report>);
          // Report is the last alternative, so report k gets index (Report's index) + k, and the
          // first report follows the last non-report name. If Report is the fourth alternative,
          // Failed (report 3) gets 3 + 3 = 6, which is "job.failed".
          return std::visit(
              [&](const auto& r) { return tagged(message.index() + m.report.index(), r); },
              m.report);
        } else {
          return tagged(message.index(), m);
        }
      },
      message);
}

// Replaces every content_url string value with "***". It matches only the compact form, with no
// space after the colon. For example, {"content_url":"u","x":1} becomes
// {"content_url":"***","x":1}.
std::string redact_content_url(std::string_view text) {
  static constexpr std::string_view kKey = "\"content_url\":\"";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(kKey, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found + kKey.size() - at));
    out += "***";
    const std::size_t quote = text.find('"', found + kKey.size());
    // With no closing quote, the output ends at the mask.
    if (quote == std::string_view::npos) return out;
    // The search resumes at the quote, which cannot begin the key, so the loop always advances.
    at = quote;  // the closing quote is copied with what follows it
  }
}

}  // namespace ovra::domain
