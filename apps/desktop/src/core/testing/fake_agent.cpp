#include "ovra/desktop/testing/fake_agent.hpp"

#include "ovra/ipc_methods/methods.hpp"

namespace ovra::desktop::testing {

using ipc_methods::Method;
using nlohmann::json;

namespace {
std::string name_of(Method method) { return std::string(ipc_methods::method_name(method)); }
}  // namespace

FakeAgent::FakeAgent(std::string path) : path_(std::move(path)) {
  results_[name_of(Method::Version)] =
      json{{"version", "0.3.15"}, {"os", "linux"}, {"can_mutate", true}};
  results_[name_of(Method::Status)] =
      json{{"connection", {{"state", "online"}, {"current_job", nullptr}}},
           {"paused", false},
           {"queue_len", 0},
           {"station_name", "Loja"}};
  results_[name_of(Method::PrintersList)] = json{{"printers", json::array()}};
  results_[name_of(Method::EventsSubscribe)] = json{{"subscribed", true}};
  // Called last, so the seeded tables are complete before any thread can read them.
  start();
}

// Stops first, so no thread that captured `this` outlives the members it reads.
FakeAgent::~FakeAgent() { stop(); }

void FakeAgent::set_result(const std::string& method, json result) {
  std::lock_guard lock(mu_);
  // serve prefers an error over a result, so setting a result drops any error for that method.
  // set_error, in contrast, keeps the stored result underneath.
  errors_.erase(method);
  results_[method] = std::move(result);
}

void FakeAgent::set_error(const std::string& method, std::string code, std::string message) {
  std::lock_guard lock(mu_);
  errors_[method] = ipc_client::RemoteError{std::move(code), std::move(message)};
}

void FakeAgent::events_before_subscribe(std::vector<ipc_client::Event> events) {
  std::lock_guard lock(mu_);
  // Consumed whole by the next subscribe request on any connection, after which the list is empty.
  before_subscribe_ = std::move(events);
}

void FakeAgent::publish(const std::string& name, const json& data) {
  // Copies the list under mu_ and then writes under each connection's write_mu. mu_ is never held
  // during I/O, and an event line cannot land inside a reply on the same connection.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) {
    std::lock_guard lock(c->write_mu);
    if (c->subscribed) c->io->event(name, data);
  }
}

void FakeAgent::start() {
  std::lock_guard lock(mu_);
  server_ = std::make_unique<ipc_client::testing::FakeServer>(path_);
  // The raw server pointer stays valid for the thread's life because stop resets server_ only
  // after joining.
  threads_.emplace_back([this, server = server_.get()] { accept_loop(server); });
}

// The order matters: closing the server ends accept_loop, and shutting each connection makes its
// blocked read return null. Only then can the threads be joined. Shutdowns happen outside mu_
// because serving threads take mu_ per request.
void FakeAgent::stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (server_) server_->close();
    conns = conns_;
  }
  for (auto& c : conns) c->io->shutdown();
  join_all();
  std::lock_guard lock(mu_);
  conns_.clear();
  server_.reset();
}

void FakeAgent::join_all() {
  // Loops because the accept thread may push new serving threads while earlier ones are being
  // joined; it ends only when a swap finds none.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

void FakeAgent::accept_loop(ipc_client::testing::FakeServer* server) {
  for (;;) {
    auto io = server->accept();
    if (!io) {
      // An empty accept means either the server closed or the guard timeout passed; only the first
      // ends the loop.
      if (server->closed()) return;
      continue;  // the guard limit passed without a client
    }
    auto conn = std::make_shared<Conn>(std::move(io));
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakeAgent::serve(std::shared_ptr<Conn> conn) {
  for (;;) {
    const json request = conn->io->read_request();
    // A null request means the connection closed or was shut down, and the thread ends.
    if (request.is_null()) return;
    // A request without "method" records "" and usually gets unknown_method.
    const std::string method = request.value("method", "");
    std::optional<json> result;
    std::optional<ipc_client::RemoteError> error;
    std::vector<ipc_client::Event> before;
    {
      std::lock_guard lock(mu_);
      methods_.push_back(method);
      // Recorded as the method name, a space, and the dumped params; missing params dump as
      // "null".
      requests_.push_back(method + " " + request.value("params", json()).dump());
      if (auto e = errors_.find(method); e != errors_.end()) {
        error = e->second;
      } else if (auto r = results_.find(method); r != results_.end()) {
        result = r->second;
      }
      // Pending events are taken even if the subscribe then fails, and are written before the
      // reply.
      if (method == ipc_methods::method_name(Method::EventsSubscribe))
        before.swap(before_subscribe_);
    }
    // Wakes wait_requests, which checks methods_.size() against its target.
    cv_.notify_all();
    std::unique_lock write(conn->write_mu);
    for (const auto& e : before) conn->io->event(e.name, e.data);
    if (error) {
      conn->io->write(json{{"id", request["id"]},
                           {"ok", false},
                           {"error", {{"code", error->code}, {"message", error->message}}}}
                          .dump() +
                      "\n");
    } else if (result) {
      conn->io->reply(request["id"], *result);
    } else {
      // A method with no canned result or error gets "unknown_method", with the method name as its
      // message.
      conn->io->write(json{{"id", request["id"]},
                           {"ok", false},
                           {"error", {{"code", "unknown_method"}, {"message", method}}}}
                          .dump() +
                      "\n");
    }
    // subscribed is set while write_mu is still held, so publish sends no event before the reply.
    // The counter rises only afterwards, so a true wait_subscriptions means the reply is already
    // written.
    if (method == ipc_methods::method_name(Method::EventsSubscribe) && !error) {
      conn->subscribed = true;
      write.unlock();
      {
        std::lock_guard lock(mu_);
        ++subscriptions_;
      }
      cv_.notify_all();
    }
  }
}

std::vector<std::string> FakeAgent::methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

std::vector<std::string> FakeAgent::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeAgent::wait_requests(std::size_t n) const {
  std::unique_lock lock(mu_);
  // Returns false if kGuard passes before n requests arrive.
  return cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return methods_.size() >= n; });
}

bool FakeAgent::wait_subscriptions(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return subscriptions_ >= n; });
}

}  // namespace ovra::desktop::testing
