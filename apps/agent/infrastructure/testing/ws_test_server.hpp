#pragma once

// A WebSocket server on 127.0.0.1 for the connector's tests, plain or TLS. Each accepted
// connection runs the test's script on the server's own thread with blocking calls, one
// connection at a time.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::infrastructure::testing {

// A CA made at test time with the openssl command, and a server certificate it signed for the
// name "localhost" only.
struct TestCa {
  std::string ca_pem;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCa make_test_ca(const std::filesystem::path& dir);

// The server's side of one accepted connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next text or binary message; nothing once the client closed or the connection broke.
  virtual std::optional<std::string> read() = 0;
  virtual void text(const std::string& message) = 0;
  virtual void binary(const std::string& message) = 0;
  virtual void ping(const std::string& payload) = 0;
  virtual void close(std::uint16_t code, const std::string& reason) = 0;
  // Shuts the socket without a close frame.
  virtual void drop() = 0;

  // Filled while reading.
  std::vector<std::string> pongs;
  bool close_received = false;
};

struct Handshake {
  std::string target;
  std::string authorization;
  std::string host;
  std::string user_agent;
};

class WsTestServer {
 public:
  enum class Upgrade { Accept, Refuse, Stall };
  struct Options {
    Upgrade upgrade = Upgrade::Accept;
    std::optional<TestCa> tls;
  };
  using Script = std::function<void(WsPeer&)>;

  WsTestServer(Options options, Script script);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // ws://127.0.0.1:PORT{path}, or wss://localhost:PORT{path} with TLS.
  std::string url(const std::string& path = "/ws") const;
  std::vector<Handshake> handshakes() const;
  // Blocks the calling script until the server is destroyed (a peer that stops reading).
  void wait_for_stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace ovra::infrastructure::testing
