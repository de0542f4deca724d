#pragma once

// The desktop program's client of the agent's control socket: one JSON line per request, replies
// told apart from event lines, and a server trusted only when it runs as root or as ourselves.
//
//   auto conn = co_await connect_pipe(path);           // std::expected<PipeConnection, ...>
//   auto status = co_await conn->call("status", nullptr);
//   auto event = co_await conn->next_event();
//
// A connection belongs to one task and serves one operation at a time. A connection on which an
// operation failed is not used again.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::ipc_client {

namespace asio = boost::asio;

// Where the agent serves its control socket when its configuration names no other path.
inline constexpr std::string_view kDefaultSocketPath = "/run/ovra-agent.sock";
// The agent's service, named in the untrusted-server text.
inline constexpr std::string_view kServiceName = "OvraAgent";
// Names another socket for a desktop program whose agent serves elsewhere (a test station).
inline constexpr const char* kSocketPathVariable = "OVRA_IPC_PATH";

// The socket to reach: `variable` (the value of kSocketPathVariable, null when unset) when it is
// an absolute path, else the default. The path decides nothing about trust: the server's
// credentials are checked wherever it listens.
[[nodiscard]] std::string socket_path_from(const char* variable);

// A failed request as the front end and the tray actions see it.
struct RemoteError {
  std::string code;
  std::string message;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

class ClientError {
 public:
  struct Io {
    domain::IoError error;
  };
  struct Json {
    domain::JsonError error;
  };
  struct Closed {};
  struct Untrusted {
    std::string reason;
  };
  struct Remote {
    RemoteError error;
  };
  using Variant = std::variant<Io, Json, Closed, Untrusted, Remote>;

  ClientError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from each variant

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // "interface local: …", "resposta inválida: …", "conexão encerrada pelo agente",
  // "servidor não confiável: …", or the remote "code: message".
  [[nodiscard]] std::string text() const;

 private:
  Variant v_;
};

// The form in which every failure reaches the front end and the tray actions.
[[nodiscard]] RemoteError to_wire_error(const ClientError& error);

struct Event {
  std::string name;
  nlohmann::json data;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Reply {
  nlohmann::json id;  // as received
  std::expected<nlohmann::json, RemoteError> outcome;
};

using Incoming = std::variant<Event, Reply>;

// The meaning of one received line (without its line feed); trailing white space is ignored.
[[nodiscard]] std::expected<Incoming, ClientError> classify_line(std::string_view line);

// Whether `reply_id` answers request `n`: a JSON number holding exactly that non-negative
// integer (a text or a fraction does not).
[[nodiscard]] bool answers(const nlohmann::json& reply_id, std::uint64_t n);

// The server is the agent when it runs as root or as the same user as this program.
[[nodiscard]] bool trusted_server_uid(uid_t server_uid, uid_t own_uid) noexcept;

class PipeConnection {
 public:
  PipeConnection(PipeConnection&&) noexcept = default;
  PipeConnection& operator=(PipeConnection&&) noexcept = default;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection() = default;

  // Sends one request and waits, without a time limit, for the reply carrying its id. Events
  // read meanwhile are kept for next_event(); other replies are dropped.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, ClientError>> call(
      std::string method, nlohmann::json params);
  // The next line, classified.
  [[nodiscard]] asio::awaitable<std::expected<Incoming, ClientError>> read_message();
  // The oldest kept event, else the next event line read (replies in between are dropped).
  [[nodiscard]] asio::awaitable<std::expected<Event, ClientError>> next_event();

  [[nodiscard]] std::uint64_t next_id() const noexcept { return next_id_; }
  [[nodiscard]] std::size_t pending_events() const noexcept { return pending_.size(); }

 private:
  friend asio::awaitable<std::expected<PipeConnection, ClientError>> connect_pipe(std::string path);
  explicit PipeConnection(asio::local::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}

  // One line without its line feed; Closed when the stream ended before any byte.
  asio::awaitable<std::expected<std::string, ClientError>> read_line();

  asio::local::stream_protocol::socket socket_;
  std::string buffer_;       // bytes read ahead of the current line
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
  std::deque<Event> pending_;
  std::uint64_t next_id_ = 1;
};

// Opens the agent's socket at `path` and checks who serves it; nothing is written. Never waits
// for a busy socket. Runs on the caller's executor.
[[nodiscard]] asio::awaitable<std::expected<PipeConnection, ClientError>> connect_pipe(
    std::string path);

}  // namespace ovra::ipc_client
