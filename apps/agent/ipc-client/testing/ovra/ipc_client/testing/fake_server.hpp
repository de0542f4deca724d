#pragma once

// A stand-in for the agent's control socket, driven by the test thread with blocking calls:
// accept a client, read its request lines, write whatever bytes the case needs. Every wait is
// bounded by `kGuard` so that a broken test fails instead of hanging.

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::ipc_client::testing {

inline constexpr std::chrono::seconds kGuard{20};

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;
  ~FakeConnection();

  // The next line without its line feed; none at the end of the stream (or after kGuard).
  std::optional<std::string> read_line();
  // The next line read as a request object; null at the end of the stream.
  nlohmann::json read_request();
  // Writes the bytes as they are; false when the client is gone.
  bool write(std::string_view bytes);
  // A reply line {"id","ok":true,"result"}.
  bool reply(const nlohmann::json& id, const nlohmann::json& result);
  bool event(std::string_view name, const nlohmann::json& data);
  // Ends both directions; a blocked read_line() on another thread returns.
  void shutdown();

 private:
  int fd_;
  std::string buffer_;
};

class FakeServer {
 public:
  // Listens on `path` (replacing a stale file).
  explicit FakeServer(std::string path);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  // The next client, or null when none came within kGuard or the server was closed.
  std::unique_ptr<FakeConnection> accept();
  // Stops listening and removes the socket file; a blocked accept() returns null.
  void close();
  [[nodiscard]] bool closed() const { return fd_.load() < 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<int> fd_{-1};
};

// A fresh folder under the temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] std::string file(std::string_view name) const;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ovra::ipc_client::testing
