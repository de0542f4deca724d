#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::printer {

using domain::ErrorCode;
using domain::IoError;
using domain::PrintError;

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Connects within `limit` and leaves the socket non-blocking. The value is the error a connection
// that was made has already met (0 for none): a printer that accepts and resets at once must read
// as a failure to send, not to connect. A reset during the handshake reads ECONNREFUSED; only an
// established connection ends in ECONNRESET or EPIPE.
[[nodiscard]] std::expected<int, IoError> connect_within(int fd, const sockaddr* addr,
                                                         socklen_t len,
                                                         std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (rc == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    if (err == ECONNRESET || err == EPIPE) return err;
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return 0;
  }
}

// Sends all of `data` on the non-blocking socket. Whenever the system has no room, waits up to
// `limit` for the printer to make some; a wait that ends without room fails with ETIMEDOUT. A
// blocking send with a send time limit would instead try again after its limit, take the few
// bytes the system finds room for by then, and start the limit over.
[[nodiscard]] std::expected<void, IoError> send_all(int fd, std::span<const std::uint8_t> data,
                                                    std::chrono::milliseconds limit) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(IoError::from_errno(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (rc > 0) break;
      if (rc == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace

TcpSink::TcpSink(std::string name, std::string address, std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds write_timeout)
    : name_(std::move(name)),
      address_(std::move(address)),
      connect_timeout_(connect_timeout),
      write_timeout_(write_timeout) {}

TcpSink tcp_sink_new(std::string name, std::string address) {
  if (address.find(':') == std::string::npos) address += ":9100";
  return TcpSink(std::move(name), std::move(address));
}

std::string TcpSink::name() const { return name_; }

TcpSink::TcpSink(TcpSink&& other) noexcept
    : name_(std::move(other.name_)),
      address_(std::move(other.address_)),
      connect_timeout_(other.connect_timeout_),
      write_timeout_(other.write_timeout_),
      ahead_(std::exchange(other.ahead_, -1)),
      ahead_failure_(std::move(other.ahead_failure_)) {}

TcpSink::~TcpSink() {
  if (ahead_ >= 0) ::close(ahead_);
}

std::expected<int, PrintError> TcpSink::connect_socket(bool* passing) const {
  const auto invalid = [&](const std::string& why) {
    return std::unexpected(
        PrintError{ErrorCode::PrinterOffline, "endereço " + address_ + " inválido: " + why});
  };
  // host:port, split at the last colon; an IPv6 host is written in brackets.
  const std::size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return invalid("porta ausente");
  std::string host = address_.substr(0, colon);
  const std::string port_text = address_.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return invalid("porta inválida");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return invalid(rc == EAI_SYSTEM ? IoError::from_errno(errno).to_string()
                                    : domain::resolver_error_message(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (found == nullptr) {
    return std::unexpected(
        PrintError{ErrorCode::PrinterOffline, "endereço " + address_ + " não resolve"});
  }

  detail::UniqueFd sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    return std::unexpected(
        domain::print_error_from_io("conectar em " + address_, IoError::from_errno(errno)));
  }
  auto connected = connect_within(sock.get(), found->ai_addr, found->ai_addrlen, connect_timeout_);
  if (!connected) {
    if (passing != nullptr) *passing = connected.error().os_error != ETIMEDOUT;
    return std::unexpected(
        domain::print_error_from_io("conectar em " + address_, connected.error()));
  }
  if (*connected != 0) {
    if (passing != nullptr) *passing = true;
    return std::unexpected(
        domain::print_error_from_io("enviar para " + address_, IoError::from_errno(*connected)));
  }

  const int on = 1;
  const int idle = 10;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return sock.release();
}

void TcpSink::connect_ahead() {
  if (ahead_ >= 0 || ahead_failure_) return;
  // A printer that could not be reached within the limit, or an address that does not resolve,
  // is the print's failure: connecting again would only wait out a second limit. A failure that
  // came at once may be gone by the print, which tries anew.
  bool passing = false;
  auto sock = connect_socket(&passing);
  if (sock) {
    ahead_ = *sock;
  } else if (!passing) {
    ahead_failure_ = std::move(sock.error());
  }
}

std::expected<void, PrintError> TcpSink::print(std::span<const std::uint8_t> data,
                                               std::uint32_t copies) {
  detail::UniqueFd sock(std::exchange(ahead_, -1));
  auto ahead_failure = std::exchange(ahead_failure_, std::nullopt);
  if (data.empty()) return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});
  if (ahead_failure) return std::unexpected(std::move(*ahead_failure));
  if (sock) {
    // A connection made ahead that the printer has since closed, or that has anything to read,
    // is not the clean one a print expects: it is made anew.
    pollfd p{sock.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) sock.reset();
  }
  if (!sock) {
    auto connected = connect_socket();
    if (!connected) return std::unexpected(std::move(connected.error()));
    sock = detail::UniqueFd(*connected);
  }

  const std::uint32_t count = copies == 0 ? 1 : copies;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto sent = send_all(sock.get(), data, write_timeout_); !sent) {
      return std::unexpected(domain::print_error_from_io("enviar para " + address_, sent.error()));
    }
  }
  ::shutdown(sock.get(), SHUT_WR);
  return {};
}

}  // namespace ovra::infrastructure::printer
