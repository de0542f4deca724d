/*
 * Runs a Unix stream socket for tests on the calling thread. FakeServer binds and listens on a
 * path, and accept() hands out one FakeConnection per client. Each connection gathers bytes into
 * its own buffer to return whole lines, and writes raw bytes or JSON reply and event lines. Every
 * blocking wait goes through wait_readable, so a read or accept gives up after kGuard instead of
 * hanging. The listening descriptor is atomic, so close() can race the destructor or an accept on
 * another thread. TempDir supplies a fresh folder, and removing it takes the socket file with it.
 */
#include "ovra/ipc_client/testing/fake_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ovra::ipc_client::testing {

namespace {

// Waits until `fd` is readable; false after kGuard or on an error.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // kGuard of 20 s gives poll a timeout of 20000 ms.
  const int ms = static_cast<int>(std::chrono::milliseconds(kGuard).count());
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    // A signal that interrupts poll restarts the full wait rather than counting as a failure.
    if (r < 0 && errno == EINTR) continue;
    // Zero is the timeout and a negative value is any other error, so both report not readable;
    // POLLHUP or POLLERR count as readable, so the following read or accept meets the end or the
    // error itself.
    return r > 0;
  }
}

}  // namespace

// Owns the accepted descriptor, so destroying the connection is what closes the client's stream.
FakeConnection::~FakeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands out a line already in the buffer before reading again, so lines that arrive in one chunk
// come out one per call; for example "a\nb" gives "a" and keeps "b" until a line feed comes, and
// bytes left without one at end of stream are never returned.
std::optional<std::string> FakeConnection::read_line() {
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!wait_readable(fd_)) return std::nullopt;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed; any other read error also ends the stream.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

nlohmann::json FakeConnection::read_request() {
  auto line = read_line();
  // End of stream or a timeout gives JSON null; a line that is not JSON makes parse throw.
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

bool FakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeConnection::reply(const nlohmann::json& id, const nlohmann::json& result) {
  // The line feed after the dumped object is what lets the client frame the reply.
  return write(nlohmann::json{{"id", id}, {"ok", true}, {"result", result}}.dump() + "\n");
}

bool FakeConnection::event(std::string_view name, const nlohmann::json& data) {
  return write(nlohmann::json{{"event", name}, {"data", data}}.dump() + "\n");
}

// Unlike close, shutdown leaves fd_ valid for the destructor while the client sees end of stream.
void FakeConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// Unlinks a leftover file at the path first, because bind fails on a path that already exists.
FakeServer::FakeServer(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen " + path_ + ": " + std::strerror(errno));
  }
  // fd_ stays -1 until bind and listen have both succeeded.
  fd_ = fd;
}

FakeServer::~FakeServer() { close(); }

std::unique_ptr<FakeConnection> FakeServer::accept() {
  const int fd = fd_.load();
  // Returns null without accepting when the server is closed or no client came within kGuard.
  if (fd < 0 || !wait_readable(fd)) return nullptr;
  // A failed accept, such as on a listener that close() shut down, also gives null.
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::make_unique<FakeConnection>(c);
}

void FakeServer::close() {
  // exchange lets only the first close, whether called directly or from the destructor, see the
  // real descriptor and remove the socket file.
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  ::unlink(path_.c_str());
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovra-ipc-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the pattern in place and creates the folder, so pattern holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// For example file("agent.sock") gives the folder's path followed by "/agent.sock".
std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace ovra::ipc_client::testing
