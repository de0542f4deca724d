/*
 * Line-oriented JSON protocol for the local IPC interface. It decodes a request line into a
 * Request, builds IpcError values, and writes success, error, event and lag lines by appending
 * compact JSON text directly. In every written object the keys appear in alphabetical order.
 */
#include "ovra/presentation/ipc/protocol.hpp"

#include "ovra/domain/json_write.hpp"
#include "ovra/ipc_methods/methods.hpp"

namespace ovra::domain::json {
template <>
struct RecordOf<presentation::ipc::Request> {
  static const RecordDesc& desc() {
    using presentation::ipc::Request;
    // Unlike the params records, this description is not built with strict. id and params fall
    // back to JSON null when absent, so a line holding only a method decodes.
    static const RecordDesc d{"struct Request",
                              {
                                  defaulted("id", &Request::id, nlohmann::json(nullptr)),
                                  required("method", &Request::method),
                                  defaulted("params", &Request::params, nlohmann::json(nullptr)),
                              }};
    return d;
  }
};
}  // namespace ovra::domain::json

namespace ovra::presentation::ipc {

IpcError ipc_error(std::string_view code, std::string_view text) {
  return IpcError{std::string(code), std::string(text)};
}

IpcError bad_params(const domain::JsonError& error) {
  return ipc_error("bad_params", error.message);
}

IpcError bad_params(std::string_view text) { return ipc_error("bad_params", text); }

IpcError io_error_to_ipc(const domain::IoError& error) {
  return ipc_error("io", error.to_string());
}

// Which methods need rights is decided by the shared ipc_methods table, not here.
bool is_privileged_method(std::string_view method) { return ipc_methods::needs_rights(method); }

std::expected<Request, std::string> decode_request(std::string_view line) {
  auto request = domain::json::read_text<Request>(line);
  // Only the reader's message text is kept, so callers get a plain string instead of a JsonError.
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

std::string success_reply(const nlohmann::json& id, const nlohmann::json& result) {
  std::string out = "{\"id\":";
  // The id is echoed exactly as received, including null when the request had none.
  domain::json::append_compact(out, id);
  out += ",\"ok\":true,\"result\":";
  domain::json::append_compact(out, result);
  out += '}';
  return out;
}

std::string error_reply(const nlohmann::json& id, const IpcError& error) {
  std::string out = "{\"error\":{\"code\":";
  domain::json::append_quoted(out, error.code);
  out += ",\"message\":";
  domain::json::append_quoted(out, error.message);
  out += "},\"id\":";
  domain::json::append_compact(out, id);
  out += ",\"ok\":false}";
  return out;
}

std::string event_line(std::string_view event, const nlohmann::json& data) {
  std::string out = "{\"data\":";
  domain::json::append_compact(out, data);
  out += ",\"event\":";
  domain::json::append_quoted(out, event);
  out += '}';
  return out;
}

std::string lag_notice(std::uint64_t missed) {
  // Built by plain concatenation because the only variable part is a number, e.g. missed 3 gives
  // {"data":{"missed":3},"event":"events.lagged"}.
  return "{\"data\":{\"missed\":" + std::to_string(missed) + "},\"event\":\"events.lagged\"}";
}

}  // namespace ovra::presentation::ipc
