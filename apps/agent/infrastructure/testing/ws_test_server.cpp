/*
 * Runs a blocking WebSocket server on one background thread: accept, optional TLS handshake, read
 * the HTTP upgrade request, record its headers, then refuse, stall or accept as the options say,
 * and hand the stream to the test's script through a Peer. Connections are served one after
 * another, so a script that never returns holds up every later client. The stopping flag and the
 * recorded handshakes are shared with the test thread under one mutex. Destruction sets stopping,
 * wakes stalled sessions and connects once to the server itself so the blocked accept returns and
 * the thread can be joined.
 */
#include "ws_test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovra/process/child.hpp"

namespace ovra::infrastructure::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One openssl command; what it says on its outputs is dropped.
void openssl(std::vector<std::string> args) {
  // The program is looked up on PATH; its output is not kept.
  process::Command command;
  command.program = "openssl";
  command.search_path = true;
  command.args = std::move(args);
  auto finished = process::run(command);
  if (!finished || !finished->status.success()) {
    std::string text = "failed: openssl";
    for (const auto& arg : command.args) text += " " + arg;
    throw std::runtime_error(text);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Stream>
class Peer final : public WsPeer {
 public:
  // Beast calls the control callback while a read is in progress, so pongs only show up in `pongs`
  // during read().
  explicit Peer(websocket::stream<Stream>& ws) : ws_(ws) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }
  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // A close frame from the client is told apart from other errors; either way read() gives
    // nothing.
    if (ec == websocket::error::closed) close_received = true;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  void text(const std::string& message) override {
    beast::error_code ec;
    // Write errors are ignored so a script can carry on after the client has gone.
    ws_.text(true);
    ws_.write(asio::buffer(message), ec);
  }
  void binary(const std::string& message) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(message), ec);
  }
  void ping(const std::string& payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
  }
  void close(std::uint16_t code, const std::string& reason) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }
  // Closes the TCP socket under any TLS layer, so no close frame and no TLS shutdown are sent.
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Stream>& ws_;
};

}  // namespace

// The order matters: CA key and certificate first, then the server key and request, then the CA
// signs it with the subjectAltName from ext.cnf; both certificates are valid for two days, and
// -CAcreateserial leaves a serial file in `dir`.
TestCa make_test_ca(const std::filesystem::path& dir) {
  const auto at = [&dir](const char* name) { return (dir / name).string(); };
  {
    std::ofstream ext(dir / "ext.cnf");
    ext << "subjectAltName=DNS:localhost\n";
  }
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
           "/CN=ovra-test-ca"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           at("server.key"), "-out", at("server.csr"), "-subj", "/CN=localhost"});
  openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
           "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("ext.cnf")});
  // The CA comes back as PEM text for the client to trust; the server certificate and key come
  // back as paths for the TLS context.
  return TestCa{read_file(dir / "ca.pem"), dir / "server.pem", dir / "server.key"};
}

struct WsTestServer::Impl {
  Options options;
  Script script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Handshake> handshakes;

  // stopping is checked after every accept, so the destructor's poke connection ends the loop
  // instead of being served.
  void serve() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      // A failed accept is simply retried.
      if (ec) continue;
      if (tls) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
        // A client failing the TLS handshake is dropped and the next one accepted.
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) session(ws);
      } else {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        session(ws);
      }
    }
  }

  template <class Stream>
  void session(websocket::stream<Stream>& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    // The upgrade request is read here, before accept, so its headers can be recorded and a
    // refusal answered as plain HTTP.
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      handshakes.push_back(Handshake{
          std::string(request.target()), std::string(request[http::field::authorization]),
          std::string(request[http::field::host]), std::string(request[http::field::user_agent])});
    }
    switch (options.upgrade) {
      case Upgrade::Refuse: {
        // Refuse answers 401 with a body and never upgrades.
        http::response<http::string_body> refused(http::status::unauthorized, request.version());
        refused.body() = "token recusado";
        refused.prepare_payload();
        http::write(ws.next_layer(), refused, ec);
        return;
      }
      case Upgrade::Stall:
        // Stall keeps the connection open and unanswered until the server is destroyed.
        wait_for_stop();
        return;
      case Upgrade::Accept:
        break;
    }
    ws.accept(request, ec);
    if (ec) return;
    // The Peer lives only for the script's call; afterwards the socket is closed without a close
    // frame.
    Peer<Stream> peer(ws);
    script(peer);
    beast::error_code closing;
    beast::get_lowest_layer(ws).socket().close(closing);
  }

  void wait_for_stop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return stopping; });
  }
};

// Binding to port 0 lets the system pick a free port, read back into port_; the thread gets a raw
// Impl pointer, which stays valid because the destructor joins before impl_ goes.
WsTestServer::WsTestServer(Options options, Script script) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = std::move(script);
  if (impl_->options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.tls->cert_file.string());
    impl_->tls->use_private_key_file(impl_->options.tls->key_file.string(), ssl::context::pem);
  }
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// Sets stopping under the lock, wakes Stall sessions, then unblocks accept and joins; without the
// connect the join would wait forever on accept.
WsTestServer::~WsTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Wakes a blocking accept.
  beast::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
}

std::string WsTestServer::url(const std::string& path) const {
  // The TLS address uses "localhost" because the test certificate names only that host.
  if (impl_->options.tls) return "wss://localhost:" + std::to_string(port_) + path;
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock while the server thread may still be appending.
std::vector<Handshake> WsTestServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

void WsTestServer::wait_for_stop() { impl_->wait_for_stop(); }

}  // namespace ovra::infrastructure::testing
