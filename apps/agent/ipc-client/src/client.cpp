/*
 * Implements the agent control-socket client declared in the header. connect_pipe opens a
 * non-blocking Unix stream socket, checks the peer's uid through SO_PEERCRED and only then wraps
 * the socket in a PipeConnection. call writes one JSON request line with a fresh numeric id, then
 * loops over read_message, which takes a line from read_line's buffer, rejects bytes that are not
 * UTF-8 and hands the text to classify_line to become an Event or a Reply. Events met during a
 * call wait in pending_ until next_event hands them out, and replies to other ids are discarded.
 * Every failure becomes a ClientError, which to_wire_error reduces to a code and message pair.
 */
#include "ovra/ipc_client/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "ovra/domain/json_write.hpp"
#include "ovra/domain/utf8.hpp"

namespace ovra::ipc_client {

namespace {

// The decoded form of one line; every field may be absent.
struct Raw {
  // Kept as any JSON value so that answers() can reject texts and fractions itself.
  nlohmann::json id;
  // Three states: absent, true or false; only true makes classify_line build a successful Reply.
  std::optional<bool> ok;
  nlohmann::json result;
  std::optional<RemoteError> error;
  std::optional<std::string> event;
  nlohmann::json data;
};

}  // namespace
}  // namespace ovra::ipc_client

namespace ovra::domain::json {

// Both fields are required, so an error object must carry a code and a message to be read into
// RemoteError.
template <>
struct RecordOf<ipc_client::RemoteError> {
  static const RecordDesc& desc() {
    static const RecordDesc d{"struct RemoteError",
                              {required("code", &ipc_client::RemoteError::code),
                               required("message", &ipc_client::RemoteError::message)}};
    return d;
  }
};

// Absent id, result and data read as JSON null, while ok, error and event stay empty optionals, so
// classify_line can tell a missing key from a present one.
template <>
struct RecordOf<ipc_client::Raw> {
  static const RecordDesc& desc() {
    using ipc_client::Raw;
    static const RecordDesc d{
        "struct Raw",
        {defaulted("id", &Raw::id, nlohmann::json()), optional("ok", &Raw::ok),
         defaulted("result", &Raw::result, nlohmann::json()), optional("error", &Raw::error),
         optional("event", &Raw::event), defaulted("data", &Raw::data, nlohmann::json())}};
    return d;
  }
};

}  // namespace ovra::domain::json

namespace ovra::ipc_client {

// For example, "/tmp/a.sock" is returned as given, while "a.sock", an empty text or null give
// kDefaultSocketPath.
std::string socket_path_from(const char* variable) {
  // A relative path would change with the working folder the desktop was started in.
  if (variable != nullptr && variable[0] == '/') return variable;
  return std::string(kDefaultSocketPath);
}

namespace {

using domain::IoError;
using domain::IoErrorKind;
using stream = asio::local::stream_protocol;

// Bytes asked for per read; a long line is assembled across several reads in buffer_.
constexpr std::size_t kReadChunk = 8192;

ClientError io_error(IoError error) { return ClientError{ClientError::Io{std::move(error)}}; }

// System-category codes keep their errno so IoError::from_errno can classify them; any other
// category becomes Other carrying the code's message text.
ClientError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return io_error(IoError::from_errno(ec.value()));
  }
  return io_error(IoError::make(IoErrorKind::Other, ec.message()));
}

// ASCII control white space and the space, plus the Unicode space characters, with U+2000 through
// U+200A handled by the range in the default case.
bool is_white_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

// keep ends up just past the last code point that is not white space; invalid sequences count as
// content and are never cut. Example: "{}\r " gives keep = 2, so the result is "{}".
std::string_view trim_end(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto d = domain::utf8::decode(text, at);
    at += d.length;
    if (!d.valid || !is_white_space(d.code_point)) keep = at;
  }
  return text.substr(0, keep);
}

// A read error that means the agent went away.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

std::string ClientError::text() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return "interface local: " + e.error.to_string(); }
    std::string operator()(const Json& e) const { return "resposta inválida: " + e.error.message; }
    std::string operator()(const Closed&) const { return "conexão encerrada pelo agente"; }
    std::string operator()(const Untrusted& e) const {
      return "servidor não confiável: " + e.reason;
    }
    std::string operator()(const Remote& e) const { return e.error.code + ": " + e.error.message; }
  };
  return std::visit(Visitor{}, v_);
}

// Untrusted keeps its reason under the code "untrusted" and Remote passes through unchanged. Io,
// Json and Closed all become "unavailable" with text(); for example, Closed gives {"unavailable",
// "conexão encerrada pelo agente"}.
RemoteError to_wire_error(const ClientError& error) {
  if (const auto* u = std::get_if<ClientError::Untrusted>(&error.variant())) {
    return RemoteError{"untrusted", u->reason};
  }
  if (const auto* r = std::get_if<ClientError::Remote>(&error.variant())) return r->error;
  return RemoteError{"unavailable", error.text()};
}

// The checks run in a fixed order: an "event" key wins even if the line also holds ok or error,
// and ok:true wins over error. A line with neither ok:true nor error, ok:false included, becomes a
// Reply failing with bad_reply.
std::expected<Incoming, ClientError> classify_line(std::string_view line) {
  auto raw = domain::json::read_text<Raw>(trim_end(line));
  if (!raw) return std::unexpected(ClientError{ClientError::Json{std::move(raw.error())}});
  if (raw->event) return Event{std::move(*raw->event), std::move(raw->data)};
  if (raw->ok == true) return Reply{std::move(raw->id), std::move(raw->result)};
  if (raw->error) return Reply{std::move(raw->id), std::unexpected(std::move(*raw->error))};
  return Reply{std::move(raw->id),
               std::unexpected(RemoteError{"bad_reply", "resposta sem ok nem error"})};
}

// Example: 3 and 3u answer request 3, while -1, 3.0 and "3" do not.
bool answers(const nlohmann::json& reply_id, std::uint64_t n) {
  if (reply_id.is_number_unsigned()) return reply_id.get<std::uint64_t>() == n;
  if (reply_id.is_number_integer()) {
    const auto v = reply_id.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == n;
  }
  return false;
}

bool trusted_server_uid(uid_t server_uid, uid_t own_uid) noexcept {
  return server_uid == 0 || server_uid == own_uid;
}

// scanned_ keeps later searches from rescanning bytes already checked, and it is reset after each
// line because erase shifts buffer_. After end of stream, leftover bytes are returned once as a
// last line, and the next call finds buffer_ empty and returns Closed.
asio::awaitable<std::expected<std::string, ClientError>> PipeConnection::read_line() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::unexpected(ClientError{ClientError::Closed{}});
      std::string line = std::exchange(buffer_, {});
      scanned_ = 0;
      co_return line;
    }
    std::array<char, kReadChunk> chunk{};
    auto op = socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    // The n bytes are appended before ec is looked at, so data delivered together with an
    // end-of-stream error is not lost.
    buffer_.append(chunk.data(), n);
    if (ec) {
      if (!is_end_of_stream(ec)) co_return std::unexpected(io_error(ec));
      eof_ = true;
    }
  }
}

asio::awaitable<std::expected<Incoming, ClientError>> PipeConnection::read_message() {
  auto line = co_await read_line();
  if (!line) co_return std::unexpected(std::move(line.error()));
  // Invalid UTF-8 is reported as an Io error of kind InvalidData, not as a Json error.
  if (!domain::utf8::is_valid(*line)) {
    co_return std::unexpected(
        io_error(IoError::make(IoErrorKind::InvalidData, "linha recebida não é UTF-8 válido")));
  }
  co_return classify_line(*line);
}

asio::awaitable<std::expected<nlohmann::json, ClientError>> PipeConnection::call(
    std::string method, nlohmann::json params) {
  // Ids start at 1 and advance on every call, even one that then fails. The id is written as a
  // bare number so that answers() can match it.
  const std::uint64_t n = next_id_++;
  std::string line;
  line.reserve(128);
  line += "{\"id\":";
  line += std::to_string(n);
  line += ",\"method\":";
  domain::json::append_quoted(line, method);
  line += ",\"params\":";
  line += domain::json::dump(params);
  line += "}\n";
  auto write = asio::async_write(socket_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  auto [wec, written] = co_await std::move(write);
  (void)written;
  if (wec) co_return std::unexpected(io_error(wec));

  for (;;) {
    auto msg = co_await read_message();
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    if (auto* event = std::get_if<Event>(&*msg)) {
      pending_.push_back(std::move(*event));
      continue;
    }
    auto& reply = std::get<Reply>(*msg);
    // Replies to other ids, such as one to an earlier call that failed midway, are dropped here.
    if (!answers(reply.id, n)) continue;
    if (!reply.outcome) {
      co_return std::unexpected(ClientError{ClientError::Remote{std::move(reply.outcome.error())}});
    }
    co_return std::move(*reply.outcome);
  }
}

// Kept events are handed out oldest first before the socket is read again.
asio::awaitable<std::expected<Event, ClientError>> PipeConnection::next_event() {
  if (!pending_.empty()) {
    Event first = std::move(pending_.front());
    pending_.pop_front();
    co_return first;
  }
  for (;;) {
    auto msg = co_await read_message();
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    if (auto* event = std::get_if<Event>(&*msg)) co_return std::move(*event);
  }
}

asio::awaitable<std::expected<PipeConnection, ClientError>> connect_pipe(std::string path) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that the zeroed addr provides, and an embedded NUL
  // would silently cut the path short.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    co_return std::unexpected(
        io_error(IoError::make(IoErrorKind::InvalidInput, "caminho do socket inválido: " + path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking connect: a socket whose backlog is full fails at once instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return std::unexpected(io_error(IoError::from_errno(errno)));
  // After a successful assign the socket owns fd and closes it on destruction; only a failed
  // assign leaves fd to be closed by hand.
  stream::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(io_error(ec));
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0) {
    // The connect is non-blocking, so a full backlog fails here at once with its errno. The length
    // counts the trailing NUL.
    co_return std::unexpected(io_error(IoError::from_errno(errno)));
  }

  ucred peer{};
  socklen_t len = sizeof(peer);
  // SO_PEERCRED reports the peer process's credentials; if they cannot be read, the server counts
  // as untrusted.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    co_return std::unexpected(ClientError{ClientError::Untrusted{
        "PID do servidor do socket: " + IoError::from_errno(errno).to_string()}});
  }
  // The peer's uid is compared with this program's effective uid, and root is accepted as well.
  if (!trusted_server_uid(peer.uid, ::geteuid())) {
    co_return std::unexpected(ClientError{ClientError::Untrusted{
        "o processo " + std::to_string(peer.pid) + " do outro lado do socket não é o serviço " +
        std::string(kServiceName)}});
  }
  co_return PipeConnection(std::move(socket));
}

}  // namespace ovra::ipc_client
