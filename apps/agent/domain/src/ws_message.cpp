#include "ovra/domain/ws_message.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_write.hpp"
#include "ovra/domain/printer_json.hpp"

namespace ovra::domain {

namespace json {

namespace {

const TagDesc& server_message_tag() {
  static constexpr std::array<std::string_view, 4> kVariants{"job.new", "job.cancel",
                                                             "agent.update", "update.check"};
  static const TagDesc tag{"type", "internally tagged enum ServerMessage", kVariants, true};
  return tag;
}

const RecordDesc& cancel_desc() {
  static const RecordDesc desc{"struct variant ServerMessage::JobCancel",
                               {required("id", &server_message::JobCancel::id)}};
  return desc;
}

// What any variant reads of the message: the tag and each variant's fields, by name or, in the
// array form, by place after the tag.
const Pruning& read_by_some_variant() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out{server_message_tag().tag};
    for (const RecordDesc* desc :
         {&RecordOf<Job>::desc(), &cancel_desc(), &RecordOf<Release>::desc()}) {
      for (const FieldDesc& field : desc->fields) {
        if (std::ranges::find(out, field.name) == out.end()) out.push_back(field.name);
      }
    }
    return out;
  }();
  static const Pruning pruning{
      keys, 1 + std::max({RecordOf<Job>::desc().fields.size(), cancel_desc().fields.size(),
                          RecordOf<Release>::desc().fields.size()})};
  return pruning;
}

Status read_variant(std::expected<Tagged, Error> tagged, const Ctx& ctx, ServerMessage& out) {
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Ctx content = ctx.content();
  switch (tagged->variant) {
    case 0: {
      server_message::JobNew message;
      if (auto s = read_record(tagged->rest, content, RecordOf<Job>::desc(), &message.job); !s) {
        return s;
      }
      out = std::move(message);
      return {};
    }
    case 1: {
      server_message::JobCancel message;
      if (auto s = read_record(tagged->rest, content, cancel_desc(), &message); !s) return s;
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
    case 3:
      out = server_message::UpdateCheck{};
      return {};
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

// As json::read_text, but only what some variant reads is held, and the message's members are
// handed to its variant, not copied: a frame may be large.
std::expected<ServerMessage, JsonError> deserialize_server_message(std::string_view text) {
  json::Document doc = json::parse_pruned(text, json::read_by_some_variant());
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

namespace {

void append_member(std::string& out, std::string_view key) {
  out += ',';
  json::append_quoted(out, key);
  out += ':';
}

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_member(out, key);
  json::append_quoted(out, value);
}

void append_printers(std::string& out, const std::vector<PrinterInfo>& printers) {
  append_member(out, "printers");
  out += '[';
  for (std::size_t k = 0; k < printers.size(); ++k) {
    if (k > 0) out += ',';
    out += json::dump(printer_to_ordered_json(printers[k]));
  }
  out += ']';
}

struct ReportWriter {
  std::string& out;
  void start(std::string_view type, const std::string& job_id) const {
    out += "{\"type\":";
    json::append_quoted(out, type);
    append_text_member(out, "job_id", job_id);
  }
  void operator()(const report::Ack& r) const { start("job.ack", r.job_id); }
  void operator()(const report::Done& r) const { start("job.done", r.job_id); }
  void operator()(const report::Canceled& r) const { start("job.canceled", r.job_id); }
  void operator()(const report::Failed& r) const {
    start("job.failed", r.job_id);
    append_text_member(out, "error", error_code_name(r.error.code));
    append_text_member(out, "message", r.error.message);
    append_member(out, "retryable");
    out += r.retryable ? "true" : "false";
  }
};

struct MessageWriter {
  std::string& out;
  void operator()(const agent_message::Hello& m) const {
    out += "{\"type\":\"hello\"";
    append_text_member(out, "version", m.version);
    append_text_member(out, "os", m.os);
    append_text_member(out, "platform", m.platform);
    append_text_member(out, "station_name", m.station_name);
    append_printers(out, m.printers);
  }
  void operator()(const agent_message::Heartbeat& m) const {
    out += "{\"type\":\"heartbeat\"";
    append_text_member(out, "at", m.at);
  }
  void operator()(const agent_message::PrintersUpdate& m) const {
    out += "{\"type\":\"printers.update\"";
    append_printers(out, m.printers);
  }
  void operator()(const agent_message::Report& m) const { std::visit(ReportWriter{out}, m.report); }
};

}  // namespace

std::string serialize_client_message(const AgentMessage& message) {
  std::string out;
  out.reserve(128);
  std::visit(MessageWriter{out}, message);
  out += '}';
  return out;
}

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
    if (quote == std::string_view::npos) return out;
    at = quote;  // the closing quote is copied with what follows it
  }
}

}  // namespace ovra::domain
