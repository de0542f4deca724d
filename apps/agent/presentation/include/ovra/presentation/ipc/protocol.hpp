#pragma once

// The control socket's wire form outside the methods: the request record, the error of a failed
// request, and the reply, event and lag lines the agent writes (compact JSON, keys in ascending
// byte order, each line without its line feed).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::presentation::ipc {

// A request line may hold this many bytes, its line feed included.
inline constexpr std::size_t kMaxRequestLine = 65536;

struct Request {
  nlohmann::json id;  // echoed, never interpreted; null when absent
  std::string method;
  nlohmann::json params;  // null when absent
};

struct IpcError {
  std::string code;
  std::string message;
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

IpcError ipc_error(std::string_view code, std::string_view text);
IpcError bad_params(const domain::JsonError& error);
IpcError bad_params(std::string_view text);
IpcError io_error_to_ipc(const domain::IoError& error);
// A success passes through unchanged; an I/O error becomes the "io" error.
template <class T>
std::expected<T, IpcError> io_error_to_ipc(std::expected<T, domain::IoError> result) {
  if (!result) return std::unexpected(io_error_to_ipc(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The privileged methods (the method table says which), refused with "forbidden" to a
// connection without rights.
bool is_privileged_method(std::string_view method);

// One request line (its line feed may be included): the record, or the reader's error text with
// its line and column.
[[nodiscard]] std::expected<Request, std::string> decode_request(std::string_view line);

// Lines, without their line feed.
std::string success_reply(const nlohmann::json& id, const nlohmann::json& result);
std::string error_reply(const nlohmann::json& id, const IpcError& error);
std::string event_line(std::string_view event, const nlohmann::json& data);
std::string lag_notice(std::uint64_t missed);

inline constexpr std::string_view kTooLargeMessage = "requisição maior que 64 KB";
inline constexpr std::string_view kForbiddenMessage =
    "esta ação exige administrador ou o grupo de operadores do Ovra";

}  // namespace ovra::presentation::ipc
