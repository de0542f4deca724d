#include "ovra/infrastructure/net/ws_connector.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/net/api_base.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::infrastructure {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using application::AgentMessage;
using application::ServerMessage;
using application::WsConnection;
using application::WsSink;
using Expected = std::expected<void, std::string>;

constexpr std::string_view kTarget = "ovra_infrastructure::net::ws";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(WsErrorKind kind, std::string detail = {}) {
  return ws_error_message(WsError{kind, std::move(detail)});
}

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

bool iprefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    const char c = text[k];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower != prefix[k]) return false;
  }
  return true;
}

std::expected<WsUrl, std::string> parse_url(std::string_view url) {
  WsUrl out;
  // The address comes from the service's reply and ends up in the request line and the Host
  // header: a blank or a control character could split or bend the request.
  const bool bad = std::any_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F;
  });
  if (bad) return std::unexpected("URL com espaço ou caractere de controle");
  if (iprefix(url, "wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (iprefix(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::unexpected("URL scheme is not allowed");
  }
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected("invalid URL authority");
  }
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid port");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("empty host");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return std::unexpected("invalid port number");
    }
    out.port = std::string(port);
  }
  out.host_header = std::string(authority);
  const std::size_t fragment = rest.find('#');
  out.target = std::string(rest.substr(0, fragment));
  if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Closes the socket once `deadline` passes or `cancel` fires, unless `finish()` came first.
// Closing is the only safe way to end a Beast operation early; the stream is then done for.
class Watchdog {
 public:
  template <class Close>
  Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline,
           runtime::CancelToken cancel, Close close)
      : state_(std::make_shared<State>()), done_(cancel.child()) {
    auto state = state_;
    asio::co_spawn(ex, watch(state, deadline, done_, cancel, std::move(close)),
                   [](std::exception_ptr error) {
                     if (error)
                       log::error(kTarget, "vigia falhou", {{"error", runtime::describe(error)}});
                   });
  }
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void finish() {
    state_->finished = true;
    done_.cancel();
  }
  bool timed_out() const { return state_->timed_out; }
  // The deadline passed or the token fired: the socket was shut, so no further step may run
  // (a connect would open a fresh socket past the limit).
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool finished = false;
    bool timed_out = false;
    bool fired = false;
  };

  template <class Close>
  static asio::awaitable<void> watch(std::shared_ptr<State> state,
                                     std::chrono::steady_clock::time_point deadline,
                                     runtime::CancelToken done, runtime::CancelToken cancel,
                                     Close close) {
    auto sleeping = runtime::sleep_until(deadline, done);
    const bool elapsed = co_await std::move(sleeping);
    if (state->finished) co_return;
    if (!elapsed && !cancel.is_cancelled()) co_return;
    state->timed_out = elapsed;
    state->fired = true;
    close();
  }

  std::shared_ptr<State> state_;
  runtime::CancelToken done_;
};

template <class Stream>
struct Shared {
  template <class... Args>
  explicit Shared(Args&&... args) : ws(std::forward<Args>(args)...) {}
  Stream ws;
  void shut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

std::string end_text(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == beast::http::error::end_of_stream) {
    return error_text(WsErrorKind::Closed);
  }
  return error_text(WsErrorKind::Ws, domain::error_code_text(ec));
}

// Reads until the stream ends; the end's text, or none when nobody takes the messages any more.
template <class Stream>
asio::awaitable<std::optional<std::string>> read_until_end(std::shared_ptr<Shared<Stream>> shared,
                                                           std::shared_ptr<WsSink> sink) {
  for (;;) {
    // A message of many fragments would grow the buffer by doubling past the limit; the stream
    // refuses a larger message before its payload reaches the buffer.
    const std::size_t limit = shared->ws.read_message_max();
    beast::flat_buffer buffer = limit == 0 ? beast::flat_buffer() : beast::flat_buffer(limit);
    auto [ec, size] = co_await shared->ws.async_read(buffer, kTuple);
    if (ec) co_return end_text(ec);
    // Decoded where it was received: the message may be as large as the limit.
    const auto received = buffer.cdata();
    const std::string_view frame(static_cast<const char*>(received.data()), received.size());
    if (shared->ws.got_text() && log::enabled(log::Level::trace, kTarget)) {
      log::trace(kTarget, "ws <-", {{"text", domain::redact_content_url(frame)}});
    }
    auto message = parse_server_message(frame);
    if (!message) continue;
    auto handing = sink->message(std::move(*message));
    if (!co_await std::move(handing)) co_return std::nullopt;
  }
}

// The connection's one reader: a Beast read is never cancelled, only ended by closing the
// socket; pings are answered by the stream while it reads, and pongs reach the sink through the
// stream's control callback, in their place among the messages.
template <class Stream>
asio::awaitable<void> read_frames(std::shared_ptr<Shared<Stream>> shared,
                                  std::shared_ptr<WsSink> sink) {
  shared->ws.control_callback(
      // The stream owns the callback; the sink outlives every call.
      [sink](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) sink->pong(std::string(payload));
      });
  std::optional<std::string> end;
  try {
    auto reading = read_until_end(shared, sink);
    end = co_await std::move(reading);
  } catch (const std::exception& e) {
    end = error_text(WsErrorKind::Ws, e.what());
  } catch (...) {
    end = error_text(WsErrorKind::Ws, "leitura interrompida");
  }
  if (!end) co_return;
  shared->shut();
  sink->end(std::move(*end));
}

template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::shared_ptr<Shared<Stream>> shared, WsLimits limits)
      : shared_(std::move(shared)), limits_(limits) {}
  ~BeastConnection() override {
    // Dropped without close(): end the reader by shutting the socket.
    auto shared = shared_;
    asio::post(shared->ws.get_executor(), [shared] { shared->shut(); });
  }

  asio::awaitable<Expected> send(AgentMessage message, runtime::CancelToken cancel) override {
    if (broken_) co_return std::unexpected(*broken_);
    const std::string text = domain::serialize_client_message(message);
    if (log::enabled(log::Level::trace, kTarget)) {
      log::trace(kTarget, "ws ->", {{"text", domain::redact_content_url(text)}});
    }
    auto writing = bounded_write(std::move(cancel), write_text(shared_, text));
    co_return co_await std::move(writing);
  }

  asio::awaitable<Expected> ping(std::string payload, runtime::CancelToken cancel) override {
    if (broken_) co_return std::unexpected(*broken_);
    if (payload.size() > websocket::ping_data::static_capacity) {
      co_return std::unexpected(error_text(WsErrorKind::Ws, "ping acima de 125 bytes"));
    }
    auto writing = bounded_write(std::move(cancel), write_ping(shared_, std::move(payload)));
    co_return co_await std::move(writing);
  }

  asio::awaitable<void> read(std::shared_ptr<WsSink> sink) override {
    return read_frames(shared_, std::move(sink));
  }

  asio::awaitable<void> close() override {
    auto shared = shared_;
    if (!broken_) {
      Watchdog watchdog(shared->ws.get_executor(), std::chrono::steady_clock::now() + limits_.close,
                        runtime::CancelToken(), [shared] { shared->shut(); });
      const websocket::close_reason no_reason;
      [[maybe_unused]] auto [ec] = co_await shared->ws.async_close(no_reason, kTuple);
      watchdog.finish();
    }
    broken_ = error_text(WsErrorKind::Closed);
    shared->shut();
  }

 private:
  // One write (a frame or a ping) under the send limit; a failure breaks the connection.
  static asio::awaitable<beast::error_code> write_text(std::shared_ptr<Shared<Stream>> shared,
                                                       const std::string& text) {
    shared->ws.text(true);
    auto [ec, size] = co_await shared->ws.async_write(asio::buffer(text), kTuple);
    (void)size;
    co_return ec;
  }
  static asio::awaitable<beast::error_code> write_ping(std::shared_ptr<Shared<Stream>> shared,
                                                       std::string payload) {
    auto [ec] = co_await shared->ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                                               kTuple);
    co_return ec;
  }
  asio::awaitable<Expected> bounded_write(runtime::CancelToken cancel,
                                          asio::awaitable<beast::error_code> write) {
    auto shared = shared_;
    Watchdog watchdog(shared->ws.get_executor(), std::chrono::steady_clock::now() + limits_.send,
                      std::move(cancel), [shared] { shared->shut(); });
    const beast::error_code ec = co_await std::move(write);
    watchdog.finish();
    if (ec) {
      broken_ = watchdog.timed_out() ? error_text(WsErrorKind::Ws, "timeout ao enviar")
                                     : error_text(WsErrorKind::Ws, domain::error_code_text(ec));
      co_return std::unexpected(*broken_);
    }
    co_return Expected{};
  }

  std::shared_ptr<Shared<Stream>> shared_;
  WsLimits limits_;
  std::optional<std::string> broken_;
};

class BeastConnector final : public application::WsConnector {
 public:
  BeastConnector(std::string token, std::string trust_pem, std::string_view api_base,
                 std::string version, WsLimits limits)
      : token_(std::move(token)),
        trust_pem_(std::move(trust_pem)),
        tls_only_(https_only(api_base)),
        user_agent_("ovra-agent/" + version),
        limits_(limits) {}

  asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      std::string url, runtime::CancelToken cancel) override {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::unexpected(error_text(WsErrorKind::Ws, parsed.error()));
    if (tls_only_ && !parsed->tls) {
      co_return std::unexpected(
          error_text(WsErrorKind::Ws, "ws:// recusado: a API usa https e o token iria em claro"));
    }
    const std::string authorization = "Bearer " + token_;
    if (!valid_header_value(authorization)) {
      co_return std::unexpected(error_text(WsErrorKind::InvalidToken));
    }
    auto ex = co_await asio::this_coro::executor;
    if (parsed->tls) {
      if (!tls_) {
        // The first secure connection reads the roots, on the blocking pool: a bundle of a
        // hundred and more certificates would hold the io thread for a good part of a second.
        auto reading = runtime::run_blocking([pem = trust_pem_] { return tls_context(pem); });
        tls_ = co_await std::move(reading);
      }
      using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto shared = std::make_shared<Shared<Stream>>(ex, *tls_);
      auto opening = open<Stream>(shared, *parsed, authorization, cancel);
      auto opened = co_await std::move(opening);
      co_return opened;
    }
    using Stream = websocket::stream<beast::tcp_stream>;
    auto shared = std::make_shared<Shared<Stream>>(ex);
    auto opening = open<Stream>(shared, *parsed, authorization, cancel);
    auto opened = co_await std::move(opening);
    co_return opened;
  }

 private:
  template <class Stream>
  asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> open(
      std::shared_ptr<Shared<Stream>> shared, WsUrl url, std::string authorization,
      runtime::CancelToken cancel) {
    auto ex = shared->ws.get_executor();
    auto resolver = std::make_shared<tcp::resolver>(ex);
    const auto deadline = std::chrono::steady_clock::now() + limits_.connect;
    Watchdog watchdog(ex, deadline, cancel, [shared, resolver] {
      resolver->cancel();
      shared->shut();
    });
    auto failed = [&](const beast::error_code& ec) {
      if (watchdog.timed_out() || ec == beast::error::timeout) {
        return error_text(WsErrorKind::Timeout);
      }
      return error_text(WsErrorKind::Ws, domain::error_code_text(ec));
    };
    // Each step first looks whether the limit (or the token) already ended the attempt.
    const beast::error_code aborted = asio::error::operation_aborted;

    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(url.host, url.port, kTuple);
    if (resolve_ec) co_return std::unexpected(failed(resolve_ec));
    if (watchdog.fired()) co_return std::unexpected(failed(aborted));
    // The stream's own expiry as well: a connect over several addresses opens a new socket for
    // each, which closing the current one would not stop.
    auto& tcp_layer = beast::get_lowest_layer(shared->ws);
    tcp_layer.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
    tcp_layer.expires_never();
    if (connect_ec) co_return std::unexpected(failed(connect_ec));
    if (watchdog.fired()) co_return std::unexpected(failed(aborted));
    // A report and the ping asking for its proof are two small writes: Nagle would hold the ping
    // until the report is acknowledged, and the peer delays that ack.
    beast::error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec)
      log::warn(kTarget, "TCP_NODELAY recusado", {{"error", domain::error_code_text(nodelay_ec)}});

    if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
      auto& tls = shared->ws.next_layer();
      if (SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   static_cast<void*>(const_cast<char*>(url.host.c_str()))) != 1) {
        co_return std::unexpected(error_text(WsErrorKind::Ws, "SNI recusado"));
      }
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (tls_ec) co_return std::unexpected(failed(tls_ec));
      if (watchdog.fired()) co_return std::unexpected(failed(aborted));
    }

    shared->ws.read_message_max(limits_.max_message_bytes);
    // A silent peer ends the connection: the opening is bounded by the watchdog above, the
    // session by the idle limit with keep-alive pings.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = limits_.idle;
    timeouts.keep_alive_pings = true;
    shared->ws.set_option(timeouts);
    shared->ws.set_option(websocket::stream_base::decorator(
        [authorization, user_agent = user_agent_](websocket::request_type& request) {
          request.set(beast::http::field::authorization, authorization);
          request.set(beast::http::field::user_agent, user_agent);
        }));
    auto [handshake_ec] = co_await shared->ws.async_handshake(url.host_header, url.target, kTuple);
    // A handshake that completed as the limit passed (or the token fired) does not count: the
    // watchdog may have shut the socket already, or be about to.
    const bool cancelled = (watchdog.fired() && !watchdog.timed_out()) || cancel.is_cancelled();
    const bool late =
        !cancelled && (watchdog.timed_out() || std::chrono::steady_clock::now() >= deadline);
    watchdog.finish();
    if (handshake_ec || cancelled || late) shared->shut();
    if (handshake_ec) co_return std::unexpected(failed(handshake_ec));
    if (cancelled) co_return std::unexpected(failed(aborted));
    if (late) co_return std::unexpected(error_text(WsErrorKind::Timeout));

    co_return std::make_unique<BeastConnection<Stream>>(shared, limits_);
  }

  static std::shared_ptr<ssl::context> tls_context(const std::string& trust_pem) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_verify_mode(ssl::verify_peer);
    if (!trust_pem.empty()) {
      beast::error_code ec;
      tls->add_certificate_authority(asio::buffer(trust_pem), ec);
      if (ec)
        log::warn(kTarget, "certificados confiáveis ilegíveis",
                  {{"error", domain::error_code_text(ec)}});
    }
    return tls;
  }

  std::string token_;
  std::string trust_pem_;
  bool tls_only_;
  std::string user_agent_;
  WsLimits limits_;
  std::shared_ptr<ssl::context> tls_;  // made by the first secure connection
};

}  // namespace

std::string ws_error_message(const WsError& error) {
  switch (error.kind) {
    case WsErrorKind::Ws:
      return "websocket: " + error.detail;
    case WsErrorKind::Timeout:
      return "timeout ao conectar";
    case WsErrorKind::InvalidToken:
      return "token com caracteres inválidos para o header Authorization";
    case WsErrorKind::Closed:
      return "conexão encerrada pelo servidor";
    case WsErrorKind::InvalidMessage:
      return "mensagem inválida: " + error.detail;
  }
  return "websocket: " + error.detail;
}

std::optional<ServerMessage> parse_server_message(std::string_view frame) {
  auto message = domain::deserialize_server_message(frame);
  if (message) return std::move(*message);
  log::warn(kTarget, "mensagem do servidor ilegível; ignorando",
            {{"error", message.error().message}});
  return std::nullopt;
}

std::shared_ptr<application::WsConnector> make_ws_connector(std::string token,
                                                            std::string trust_pem,
                                                            std::string_view api_base,
                                                            std::string version, WsLimits limits) {
  return std::make_shared<BeastConnector>(std::move(token), std::move(trust_pem), api_base,
                                          std::move(version), limits);
}

}  // namespace ovra::infrastructure
