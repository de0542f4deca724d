#include "ovra/infrastructure/net/ws_connector.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ovra/build_info.hpp"
#include "ovra/domain/testing/allocation_peak.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/task.hpp"
#include "test_support.hpp"
#include "ws_test_server.hpp"

// g++ 12 reports a false mismatched new/delete on coroutine frames of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ovra::infrastructure::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using application::WsConnection;
using Connection = std::unique_ptr<WsConnection>;

template <class E>
std::string error_of(const E& result) {
  return result ? std::string() : result.error();
}

// Runs `body` on a private io_context; the limit only turns a hang into a failure.
void run_client(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  io.restart();
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "client failed: " << runtime::describe(e);
    done = true;
  });
  while (!done && io.run_one_for(20s) > 0) {
  }
  EXPECT_TRUE(done) << "client still running";
}

// API addresses: under the https one a ws:// address is refused.
const std::string kPlainApi = "http://127.0.0.1";
const std::string kTlsApi = "https://api.test";

WsLimits short_limits() {
  WsLimits limits;
  limits.connect = 2s;
  limits.send = 2s;
  limits.close = 1s;
  return limits;
}

// The helpers take their arguments by value and are awaited from named locals: g++ 12 can free
// a temporary twice when it shares its full expression with a co_await.
asio::awaitable<std::expected<Connection, std::string>> open(
    std::shared_ptr<application::WsConnector> connector, std::string url) {
  auto connecting = connector->connect(std::move(url), runtime::CancelToken());
  auto connected = co_await std::move(connecting);
  co_return connected;
}

asio::awaitable<std::expected<void, std::string>> send(WsConnection* ws,
                                                       application::AgentMessage message) {
  auto sending = ws->send(std::move(message), runtime::CancelToken());
  auto sent = co_await std::move(sending);
  co_return sent;
}

// What the connection's reader handed on, in order.
struct Pong {
  std::string payload;
  bool operator==(const Pong&) const = default;
};
struct End {
  std::string error;
};
using Read = std::variant<application::ServerMessage, Pong, End>;

class TestSink final : public application::WsSink {
 public:
  explicit TestSink(runtime::Sender<Read> tx) : tx_(std::move(tx)) {}
  asio::awaitable<bool> message(application::ServerMessage message) override {
    co_return tx_.try_send(Read(std::move(message))).has_value();
  }
  void pong(std::string payload) override { (void)tx_.try_send(Read(Pong{std::move(payload)})); }
  void end(std::string error) override { (void)tx_.try_send(Read(End{std::move(error)})); }

 private:
  runtime::Sender<Read> tx_;
};

// Starts the connection's reader on a task of its own; what it reads comes out of the receiver.
asio::awaitable<runtime::Receiver<Read>> start_reading(WsConnection* ws) {
  auto [tx, rx] = runtime::unbounded_channel<Read>();
  runtime::spawn(co_await asio::this_coro::executor, ws->read(std::make_shared<TestSink>(tx)),
                 "leitor");
  co_return std::move(rx);
}

asio::awaitable<Read> next(runtime::Receiver<Read>* reads) {
  auto receiving = reads->recv();
  auto read = co_await std::move(receiving);
  co_return read ? std::move(*read) : Read(End{"canal fechado"});
}

template <class T>
bool holds(const Read& read) {
  const auto* message = std::get_if<application::ServerMessage>(&read);
  return message && std::holds_alternative<T>(*message);
}

std::string end_of(const Read& read) {
  const auto* end = std::get_if<End>(&read);
  return end ? end->error : std::string("(no end)");
}

#define AWAIT(var, ...)        \
  auto var##_op = __VA_ARGS__; \
  auto var = co_await std::move(var##_op)

const std::string kJobNew =
    R"({"type":"job.new","id":"j1","printer_system_name":"zebra","format":"zpl",)"
    R"("content_url":"https://c/secret"})";

// TCP_NODELAY on this process's socket connected to `port` on loopback: the connector's own
// socket, found by its peer address (the server's accepted socket has the client's port there).
std::optional<bool> nodelay_towards(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    } else {
      continue;
    }
    if (peer_port != port) continue;
    int on = 0;
    socklen_t on_size = sizeof(on);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_size) != 0) continue;
    return on != 0;
  }
  return std::nullopt;
}

TEST(WsConnector, HandshakeFramesPingsAndTheServersClose) {
  log::testing::CaptureLogs logs;
  std::vector<std::optional<std::string>> server_read;
  std::vector<std::string> pongs;
  WsTestServer server({}, [&](WsPeer& peer) {
    server_read.push_back(peer.read());  // the heartbeat
    peer.text(kJobNew);
    peer.text("{}");  // no type: skipped
    peer.ping("p1");  // answered before the reader reads on
    peer.binary(R"({"type":"update.check"})");
    server_read.push_back(peer.read());  // the pong came before it
    pongs = peer.pongs;
    peer.close(1000, "tchau");
  });
  asio::io_context io;
  auto connector =
      make_ws_connector("tok\tab", "", kPlainApi, std::string(build::kVersion), short_limits());
  run_client(io, [&]() -> asio::awaitable<void> {
    AWAIT(connected, open(connector, server.url("/ws?station=1")));
    EXPECT_TRUE(connected.has_value()) << connected.error();
    if (!connected) co_return;
    auto& ws = **connected;
    AWAIT(reads, start_reading(&ws));
    AWAIT(sent, send(&ws, application::agent_message::Heartbeat{"agora"}));
    EXPECT_TRUE(sent.has_value());
    AWAIT(job, next(&reads));
    EXPECT_TRUE(holds<application::server_message::JobNew>(job));
    // The frame without a type was skipped, the ping answered without a word.
    AWAIT(check, next(&reads));
    EXPECT_TRUE(holds<application::server_message::UpdateCheck>(check));
    AWAIT(again_sent, send(&ws, application::agent_message::Heartbeat{"de novo"}));
    EXPECT_TRUE(again_sent.has_value());
    AWAIT(closed, next(&reads));
    EXPECT_EQ(end_of(closed), "conexão encerrada pelo servidor");
  });
  ASSERT_EQ(server.handshakes().size(), 1u);
  const Handshake h = server.handshakes()[0];
  EXPECT_EQ(h.target, "/ws?station=1");
  EXPECT_EQ(h.authorization, "Bearer tok\tab");
  EXPECT_EQ(h.user_agent, "ovra-agent/" + std::string(ovra::build::kVersion));
  EXPECT_EQ(h.host, "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(server_read.size(), 2u);
  EXPECT_EQ(server_read[0], R"({"type":"heartbeat","at":"agora"})");
  EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
  EXPECT_NE(logs.find(log::Level::warn, "mensagem do servidor ilegível; ignorando"), nullptr);
}

// A ping of ours comes back as a pong only once the peer has read what was written before it:
// the proof the transport waits for before it lets a report's queue entry go. The pong is
// handed on once, in its place among the messages.
TEST(WsConnector, OurPingsPongComesAfterThePeerReadTheFramesBeforeIt) {
  std::vector<std::optional<std::string>> server_read;
  WsTestServer server({}, [&](WsPeer& peer) {
    server_read.push_back(peer.read());  // the report
    server_read.push_back(peer.read());  // the heartbeat; the ping between was answered
    peer.text(kJobNew);
    peer.close(1000, "");
  });
  asio::io_context io;
  auto connector =
      make_ws_connector("tok", "", kPlainApi, std::string(build::kVersion), short_limits());
  std::vector<Read> reads_in_order;
  run_client(io, [&]() -> asio::awaitable<void> {
    AWAIT(connected, open(connector, server.url("/ws")));
    EXPECT_TRUE(connected.has_value()) << connected.error();
    if (!connected) co_return;
    auto& ws = **connected;
    AWAIT(reads, start_reading(&ws));
    AWAIT(sent, send(&ws, application::agent_message::Report{domain::report::Done{"j1"}}));
    EXPECT_TRUE(sent.has_value());
    AWAIT(pinged, ws.ping("7", runtime::CancelToken()));
    EXPECT_TRUE(pinged.has_value());
    AWAIT(beat, send(&ws, application::agent_message::Heartbeat{"agora"}));
    EXPECT_TRUE(beat.has_value());
    for (;;) {
      AWAIT(read, next(&reads));
      reads_in_order.push_back(read);
      if (std::holds_alternative<End>(read)) break;
    }
    AWAIT(late, ws.ping("8", runtime::CancelToken()));
    EXPECT_FALSE(late.has_value());
  });
  ASSERT_EQ(server_read.size(), 2u);
  EXPECT_EQ(server_read[0], R"({"type":"job.done","job_id":"j1"})");
  ASSERT_EQ(reads_in_order.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<Pong>(reads_in_order[0]));
  EXPECT_EQ(std::get<Pong>(reads_in_order[0]).payload, "7");
  EXPECT_TRUE(holds<application::server_message::JobNew>(reads_in_order[1]));
  EXPECT_EQ(end_of(reads_in_order[2]), "conexão encerrada pelo servidor");
}

TEST(WsConnector, TheMessageLogMasksContentUrlsAndCloseSendsACloseFrame) {
  log::testing::CaptureLogs logs("trace");
  bool close_received = false;
  auto server = std::make_unique<WsTestServer>(WsTestServer::Options{}, [&](WsPeer& peer) {
    peer.text(kJobNew);
    (void)peer.read();
    close_received = peer.close_received;
  });
  asio::io_context io;
  auto connector =
      make_ws_connector("t", "", kPlainApi, std::string(build::kVersion), short_limits());
  run_client(io, [&]() -> asio::awaitable<void> {
    AWAIT(connected, open(connector, server->url()));
    if (!connected) co_return;
    AWAIT(reads, start_reading(connected->get()));
    AWAIT(job, next(&reads));
    EXPECT_TRUE(holds<application::server_message::JobNew>(job));
    co_await (*connected)->close();
  });
  server.reset();  // joins the server's thread: the script has ended
  EXPECT_TRUE(close_received);
  const auto* in = logs.find(log::Level::trace, "ws <-");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->field("text"), domain::redact_content_url(kJobNew));
  EXPECT_EQ(in->field("text")->find("secret"), std::string::npos);
}

TEST(WsConnector, ConnectFailures) {
  WsTestServer refusing({WsTestServer::Upgrade::Refuse, {}}, [](WsPeer&) {});
  WsTestServer stalling({WsTestServer::Upgrade::Stall, {}}, [](WsPeer&) {});
  struct Case {
    std::string token;
    std::string url;
    std::string api;
    std::string error;  // the start of the error text
    // Only the stalling server is meant to run out of time; the others end on the server's
    // answer, so their limit is far beyond any load.
    std::chrono::milliseconds limit = 30s;
  };
  const std::string bad_url = "websocket: URL com espaço ou caractere de controle";
  const std::vector<Case> cases = {
      {"a\nb", refusing.url(), kPlainApi,
       "token com caracteres inválidos para o header Authorization"},
      {std::string("a\0b", 3), refusing.url(), kPlainApi, "token com caracteres inválidos"},
      {"t", refusing.url(), kPlainApi, "websocket: The WebSocket handshake was declined"},
      {"t", stalling.url(), kPlainApi, "timeout ao conectar", 100ms},
      // Already out of time once the name is known: no later step may open a socket.
      {"t", stalling.url(), kPlainApi, "timeout ao conectar", 0ms},
      {"t", refusing.url(), kTlsApi, "websocket: ws:// recusado"},
      {"t", refusing.url(" /ws"), kPlainApi, bad_url},
      {"t", refusing.url("/ws\r\nX-Evil: 1"), kPlainApi, bad_url},
      {"t", refusing.url("/ws\n"), kPlainApi, bad_url},
      {"t", refusing.url("/w\x7fs"), kPlainApi, bad_url},
      {"t", "http://127.0.0.1:1/ws", kPlainApi, "websocket: URL scheme is not allowed"},
      {"t", "ws://127.0.0.1:99999/ws", kPlainApi, "websocket: invalid port"},
      {"t", "ws://127.0.0.1:1/ws", kPlainApi, "websocket: "},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    WsLimits limits = short_limits();
    limits.connect = c.limit;
    auto connector = make_ws_connector(c.token, "", c.api, std::string(build::kVersion), limits);
    run_client(io, [&]() -> asio::awaitable<void> {
      AWAIT(connected, open(connector, c.url));
      EXPECT_FALSE(connected.has_value()) << c.url;
      EXPECT_TRUE(error_of(connected).starts_with(c.error)) << error_of(connected);
    });
  }
  // Only the declined handshake reached the server: a bad token or address sends nothing.
  EXPECT_EQ(refusing.handshakes().size(), 1u);
}

TEST(WsConnector, TlsWithTheGivenTrustOnly) {
  TempDir dir;
  const TestCa ca = make_test_ca(dir.path());
  std::vector<std::optional<std::string>> got;
  WsTestServer server({WsTestServer::Upgrade::Accept, ca}, [&](WsPeer& peer) {
    got.push_back(peer.read());
    (void)peer.read();
  });
  asio::io_context io;
  asio::thread_pool pool(1);  // the roots are read there
  runtime::set_blocking_pool(io, pool);
  struct Case {
    std::string trust;
    std::string url;
    std::string error;  // empty: connects
  };
  const std::string by_ip = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  const std::vector<Case> cases = {
      {ca.ca_pem, server.url(), ""},
      {"", server.url(), "websocket: certificate verify failed"},
      {ca.ca_pem, by_ip, "websocket: "},  // the certificate names localhost only
  };
  for (const auto& c : cases) {
    auto connector =
        make_ws_connector("t", c.trust, kTlsApi, std::string(build::kVersion), short_limits());
    run_client(io, [&]() -> asio::awaitable<void> {
      AWAIT(connected, open(connector, c.url));
      if (c.error.empty()) {
        EXPECT_TRUE(connected.has_value()) << connected.error();
        if (!connected) co_return;
        AWAIT(sent, send(connected->get(), application::agent_message::Heartbeat{"tls"}));
        EXPECT_TRUE(sent.has_value());
        co_await (*connected)->close();
      } else {
        EXPECT_FALSE(connected.has_value());
        EXPECT_TRUE(error_of(connected).starts_with(c.error)) << error_of(connected);
      }
    });
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], R"({"type":"heartbeat","at":"tls"})");
}

// A report and the ping that asks for its proof go out as two small writes: held back until the
// first is acknowledged (Nagle's algorithm against the peer's delayed ack), the proof would wait
// tens of milliseconds per job. Plain and TLS alike.
TEST(WsConnector, SmallWritesGoOutAtOnce) {
  TempDir dir;
  const TestCa ca = make_test_ca(dir.path());
  asio::io_context io;
  asio::thread_pool pool(1);  // the roots are read there
  runtime::set_blocking_pool(io, pool);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsTestServer server({WsTestServer::Upgrade::Accept, tls ? std::optional(ca) : std::nullopt},
                        [&](WsPeer& peer) { (void)peer.read(); });
    auto connector = make_ws_connector("t", tls ? ca.ca_pem : "", tls ? kTlsApi : kPlainApi,
                                       std::string(build::kVersion), short_limits());
    run_client(io, [&]() -> asio::awaitable<void> {
      AWAIT(connected, open(connector, server.url("/ws")));
      EXPECT_TRUE(connected.has_value()) << connected.error();
      if (!connected) co_return;
      EXPECT_EQ(nodelay_towards(server.port()), std::optional(true));
      co_await (*connected)->close();
    });
  }
}

TEST(WsConnector, LimitsDropsAndAPeerThatStopsReading) {
  struct Case {
    std::string name;
    WsTestServer::Script script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"oversized",
       [](WsPeer& peer) {
         peer.text(std::string(5000, 'x'));
         (void)peer.read();
       },
       "websocket: "},
      {"drop", [](WsPeer& peer) { peer.drop(); }, ""},
  };
  for (const auto& c : cases) {
    WsTestServer server({}, c.script);
    asio::io_context io;
    WsLimits limits = short_limits();
    limits.max_message_bytes = 4096;
    auto connector = make_ws_connector("t", "", kPlainApi, std::string(build::kVersion), limits);
    run_client(io, [&]() -> asio::awaitable<void> {
      AWAIT(connected, open(connector, server.url()));
      if (!connected) co_return;
      AWAIT(reads, start_reading(connected->get()));
      AWAIT(got, next(&reads));
      EXPECT_TRUE(end_of(got).starts_with(c.error)) << c.name << ": " << end_of(got);
    });
  }

  // The server never reads: sends fail once the limit runs out, instead of waiting forever.
  WsTestServer* stuck = nullptr;
  WsTestServer server({}, [&](WsPeer&) { stuck->wait_for_stop(); });
  stuck = &server;
  asio::io_context io;
  WsLimits limits = short_limits();
  limits.send = 200ms;
  auto connector = make_ws_connector("t", "", kPlainApi, std::string(build::kVersion), limits);
  run_client(io, [&]() -> asio::awaitable<void> {
    AWAIT(connected, open(connector, server.url()));
    if (!connected) co_return;
    const std::string big(256 * 1024, 'x');
    std::expected<void, std::string> sent;
    for (int k = 0; k < 400 && sent; ++k) {
      AWAIT(attempt,
            send(connected->get(), application::agent_message::Hello{big, "", "", "", {}}));
      sent = attempt;
    }
    EXPECT_EQ(error_of(sent), "websocket: timeout ao enviar");
  });
}

// A peer that goes silent (it neither sends nor answers the keep-alive ping) ends the connection
// after the idle limit, instead of leaving the session "online" on a dead link.
TEST(WsConnector, ASilentPeerEndsTheConnection) {
  WsTestServer* silent = nullptr;
  WsTestServer server({}, [&](WsPeer&) { silent->wait_for_stop(); });
  silent = &server;
  asio::io_context io;
  WsLimits limits = short_limits();
  limits.idle = 300ms;
  auto connector = make_ws_connector("t", "", kPlainApi, std::string(build::kVersion), limits);
  run_client(io, [&]() -> asio::awaitable<void> {
    AWAIT(connected, open(connector, server.url()));
    if (!connected) co_return;
    AWAIT(reads, start_reading(connected->get()));
    AWAIT(ended, next(&reads));
    EXPECT_TRUE(end_of(ended).starts_with("websocket: ")) << end_of(ended);
  });
}

// A message as large as the limit costs, from the socket to the message handed on, its text once
// and what its message reads, not more: the text is decoded where it was received, and the
// buffer that receives a message of many fragments (as the test server sends it) grows no
// further than the limit.
TEST(WsConnector, AMessageOfTheLimitCostsItsTextAndWhatItsMessageReads) {
  if (!domain::testing::AllocationPeak::counts()) {
    GTEST_SKIP() << "this build leaves the allocation functions to its sanitizer";
  }
  // A sanitizer's build reads many times slower; the bound is a multiple of the message.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kLimit = 1 << 20;
#else
  constexpr std::size_t kLimit = 16 << 20;
#endif
  // The message filled up to the limit with `unit` before its closing brace.
  auto up_to_limit = [](std::string head, std::string_view unit, std::string_view tail) {
    head.reserve(kLimit);
    while (head.size() + unit.size() + tail.size() <= kLimit) head += unit;
    head.append(kLimit - head.size() - tail.size(), ' ');
    return head + std::string(tail);
  };
  const std::string job = kJobNew.substr(0, kJobNew.size() - 1);
  struct Case {
    std::string name;
    std::string message;
    std::size_t texts;  // how many times the message's size it may cost
  };
  const std::vector<Case> cases = {
      // While the buffer grows the last time, the old one beside the new.
      {"members no reader takes", up_to_limit(job, R"(,"a":0)", "}"), 2},
      // The received text, the title decoded from it and the job's own copy.
      {"a title as long as it gets", up_to_limit(job + R"(,"title":")", "t", "\"}"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.message.size(), kLimit);
    WsTestServer server({}, [&](WsPeer& peer) {
      (void)peer.read();  // the client counts from here on
      peer.text(c.message);
      (void)peer.read();
    });
    asio::io_context io;
    WsLimits limits = short_limits();
    limits.max_message_bytes = kLimit;
    auto connector = make_ws_connector("t", "", kPlainApi, std::string(build::kVersion), limits);
    std::size_t peak = 0;
    run_client(io, [&]() -> asio::awaitable<void> {
      AWAIT(connected, open(connector, server.url()));
      EXPECT_TRUE(connected.has_value()) << connected.error();
      if (!connected) co_return;
      AWAIT(reads, start_reading(connected->get()));
      std::optional<domain::testing::AllocationPeak> counting(std::in_place);
      AWAIT(sent, send(connected->get(), application::agent_message::Heartbeat{"agora"}));
      EXPECT_TRUE(sent.has_value());
      AWAIT(read, next(&reads));
      peak = counting->peak();
      counting.reset();
      EXPECT_TRUE(holds<application::server_message::JobNew>(read)) << end_of(read);
      co_await (*connected)->close();
    });
    EXPECT_LE(peak, c.texts * kLimit + (1 << 20))
        << (peak >> 10) << " KiB for a message of " << (kLimit >> 10) << " KiB";
  }
}

}  // namespace
}  // namespace ovra::infrastructure::testing
