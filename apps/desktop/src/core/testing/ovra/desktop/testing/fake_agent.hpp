#pragma once

// A scripted agent on a control socket of a temp path, serving each connection on a thread of
// its own: canned results or errors per method, event lines to subscribed connections, and a
// stop and start that behave like the service going away and coming back.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ovra/ipc_client/client.hpp"
#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop::testing {

class FakeAgent {
 public:
  // Listens on `path` at once.
  explicit FakeAgent(std::string path);
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  ~FakeAgent();

  void set_result(const std::string& method, nlohmann::json result);
  void set_error(const std::string& method, std::string code, std::string message);
  // Event lines written just before the reply to the next events.subscribe.
  void events_before_subscribe(std::vector<ipc_client::Event> events);
  // Writes an event line to every subscribed connection.
  void publish(const std::string& name, const nlohmann::json& data);

  // Closes the socket and every connection.
  void stop();
  // Listens again on the same path.
  void start();

  // The methods of every request received, in order.
  [[nodiscard]] std::vector<std::string> methods() const;
  // Every request received, as "method params" texts, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  // Waits until `n` requests arrived / `n` subscriptions were answered.
  [[nodiscard]] bool wait_requests(std::size_t n) const;
  [[nodiscard]] bool wait_subscriptions(std::size_t n) const;

 private:
  struct Conn {
    explicit Conn(std::unique_ptr<ipc_client::testing::FakeConnection> c) : io(std::move(c)) {}
    std::mutex write_mu;
    std::unique_ptr<ipc_client::testing::FakeConnection> io;
    bool subscribed = false;
  };

  void accept_loop(ipc_client::testing::FakeServer* server);
  void serve(std::shared_ptr<Conn> conn);
  void join_all();

  const std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, nlohmann::json> results_;
  std::map<std::string, ipc_client::RemoteError> errors_;
  std::vector<ipc_client::Event> before_subscribe_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::string> methods_;
  std::vector<std::string> requests_;
  std::size_t subscriptions_ = 0;
  std::unique_ptr<ipc_client::testing::FakeServer> server_;
  std::vector<std::thread> threads_;
};

}  // namespace ovra::desktop::testing
