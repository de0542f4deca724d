#pragma once

// Status reports to systemd: one datagram on the socket named by NOTIFY_SOCKET.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::presentation {

inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";

// Sends `message` as one datagram to `socket_path`: a file path, or "@name" for a socket in the
// abstract namespace.
std::expected<void, domain::IoError> notify_service_manager(std::string_view socket_path,
                                                            std::string_view message);

// NOTIFY_SOCKET from the environment, which it then leaves without it; nothing when it is unset or
// empty. Changes the environment: call it before any thread exists.
std::optional<std::string> notify_socket_from_env();

}  // namespace ovra::presentation
