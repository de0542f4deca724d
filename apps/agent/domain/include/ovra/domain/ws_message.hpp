#pragma once

// The messages of the WebSocket session, one JSON object per frame, tagged by "type".

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::domain {

// What the service sends.
namespace server_message {
struct JobNew {
  Job job;
  friend bool operator==(const JobNew&, const JobNew&) = default;
};
struct JobCancel {
  std::string id;
  friend bool operator==(const JobCancel&, const JobCancel&) = default;
};
struct AgentUpdate {
  Release release;
  friend bool operator==(const AgentUpdate&, const AgentUpdate&) = default;
};
struct UpdateCheck {
  friend bool operator==(const UpdateCheck&, const UpdateCheck&) = default;
};
// Any other "type": ignored by the session.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace server_message

using ServerMessage =
    std::variant<server_message::JobNew, server_message::JobCancel, server_message::AgentUpdate,
                 server_message::UpdateCheck, server_message::Unknown>;

// What the agent sends.
namespace agent_message {
struct Hello {
  std::string version;
  std::string os;
  std::string platform;
  std::string station_name;
  std::vector<PrinterInfo> printers;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Heartbeat {
  std::string at;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct PrintersUpdate {
  std::vector<PrinterInfo> printers;
  friend bool operator==(const PrintersUpdate&, const PrintersUpdate&) = default;
};
// job.ack, job.done, job.canceled or job.failed, by the report's variant.
struct Report {
  JobReport report;
  friend bool operator==(const Report&, const Report&) = default;
};
}  // namespace agent_message

using AgentMessage = std::variant<agent_message::Hello, agent_message::Heartbeat,
                                  agent_message::PrintersUpdate, agent_message::Report>;

// One frame's content: a single JSON object (white space around it allowed). The tag may stand
// anywhere; an unknown tag is Unknown, while a known one whose members do not read fails.
std::expected<ServerMessage, JsonError> deserialize_server_message(std::string_view text);

// The compact frame text: "type" first, then the members in their declared order. Invalid UTF-8
// in a text is replaced, so writing never fails.
std::string serialize_client_message(const AgentMessage& message);

// The frame text with every value of a `"content_url":"` member replaced by three asterisks, for
// the message log. Escaped quotes and blanks after the colon are not understood.
std::string redact_content_url(std::string_view text);

namespace json {
template <>
struct Reader<ServerMessage> {
  static Status read(const Value& value, const Ctx& ctx, ServerMessage& out);
};

// The agent's messages: "type" names the variant (the reports' variants after the others, in
// their order), then the variant's fields.
const TagDesc& agent_message_tag();
#define OVRA_AGENT_MESSAGE_RECORD(T) \
  template <>                        \
  struct RecordOf<T> {               \
    static const RecordDesc& desc(); \
  };
OVRA_AGENT_MESSAGE_RECORD(agent_message::Hello)
OVRA_AGENT_MESSAGE_RECORD(agent_message::Heartbeat)
OVRA_AGENT_MESSAGE_RECORD(agent_message::PrintersUpdate)
OVRA_AGENT_MESSAGE_RECORD(report::Ack)
OVRA_AGENT_MESSAGE_RECORD(report::Done)
OVRA_AGENT_MESSAGE_RECORD(report::Canceled)
OVRA_AGENT_MESSAGE_RECORD(report::Failed)
#undef OVRA_AGENT_MESSAGE_RECORD
}  // namespace json

}  // namespace ovra::domain
