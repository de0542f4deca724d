/*
 * Delivers service-manager notifications over a Unix datagram socket and reads that socket's
 * address from the environment. notify_socket_from_env takes the address once and removes it from
 * the environment. notify_service_manager then opens a fresh socket for each message, sends a
 * single datagram and closes it, so calls share no state. An address starting with '@' names an
 * abstract socket; one starting with '/' names a filesystem path.
 */
#include "ovra/presentation/service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ovra::presentation {

using domain::IoError;
using domain::IoErrorKind;

std::expected<void, IoError> notify_service_manager(std::string_view socket_path,
                                                    std::string_view message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = socket_path.starts_with('@');
  // At least one character must follow the leading '/' or '@', so "/" and "@" alone are refused.
  if ((!abstract && !socket_path.starts_with('/')) || socket_path.size() < 2) {
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput,
                                         "NOTIFY_SOCKET inválido: " + std::string(socket_path)));
  }
  // The length check uses >= so a filesystem path keeps room for its terminating NUL, which the
  // zero-initialised address already holds.
  if (socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidInput, "NOTIFY_SOCKET longo demais: " + std::string(socket_path)));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // An abstract name starts with a NUL byte and its length is exact: no terminating NUL.
  if (abstract) address.sun_path[0] = '\0';
  // For "/run/n", the length is the offset of sun_path plus 7 (six characters and the NUL); for
  // "@n", it is the offset plus 2 (the leading NUL and 'n').
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() +
                                             (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return std::unexpected(IoError::from_errno(err));
  // A datagram sent only in part is reported as WriteZero rather than as success.
  if (static_cast<std::size_t>(sent) != message.size()) {
    return std::unexpected(IoError::make(IoErrorKind::WriteZero, "NOTIFY_SOCKET: envio parcial"));
  }
  return {};
}

std::optional<std::string> notify_socket_from_env() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  std::optional<std::string> socket;
  // An empty value counts as unset; the variable is removed in either case.
  if (value != nullptr && *value != '\0') socket = std::string(value);
  // Only the agent itself reports to systemd; the programs it starts must not inherit the socket.
  ::unsetenv("NOTIFY_SOCKET");
  return socket;
}

}  // namespace ovra::presentation
