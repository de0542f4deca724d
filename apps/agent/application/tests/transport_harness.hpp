#pragma once

// A fake service (HTTP API and WebSocket in one object) and a transport wired to it, all on a
// private io_context in the test thread, on a manual clock. Tests wait only for what the fake
// saw, or for a moment of the manual clock; time moves only when nothing else can run, to the
// next deadline, so every run takes the same steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fake_clock.hpp"
#include "fake_pause_store.hpp"
#include "ovra/application/services/transport.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/task.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the service sends on one connection, in order: messages, pongs and the end.
struct WirePong {
  std::string payload;
};
struct WireEnd {
  std::string error;
};
using Wire = std::variant<ServerMessage, WirePong, WireEnd>;

inline domain::Job cloud_job(std::string id) {
  return domain::Job{id, "zebra", domain::JobFormat::Zpl, 1, "https://c/" + id, std::nullopt};
}

inline domain::PrinterInfo cloud_printer(std::string name) {
  domain::PrinterInfo p;
  p.system_name = std::move(name);
  return p;
}

inline std::string message_type(const AgentMessage& message) {
  const std::string text = domain::serialize_client_message(message);
  const auto start = text.find(":\"") + 2;
  return text.substr(start, text.find('"', start) - start);
}

inline std::string report_text(const domain::JobReport& report) {
  const std::string type = message_type(agent_message::Report{report});
  return type.substr(4) + ":" + domain::job_report_id(report);  // "ack:j1"
}

// The service side of one WebSocket connection.
struct FakeSocket {
  explicit FakeSocket(runtime::Sender<Wire> tx) : wire(std::move(tx)) {}
  runtime::Sender<Wire> wire;
  std::vector<AgentMessage> sent;
  // Sends fail from the send with this index on (0 = the hello).
  std::size_t fail_from = SIZE_MAX;
  bool closed = false;    // close() was called (a close frame)
  bool released = false;  // the transport let go of the connection
  // The next send waits for this token; it then fails when its own token was cancelled too,
  // as a real write cut off halfway breaks the connection.
  std::optional<runtime::CancelToken> hold_next_send;
  // The agent's pings, and whether the service answers them at once (it has read what came
  // before); unanswered ones wait in `held` for answer().
  std::vector<std::string> pings;
  bool answer_pings = true;
  bool fail_pings = false;  // the connection breaks right after a frame went out
  std::deque<std::string> held;

  // Answers the oldest `count` pings still held: the pongs follow what was sent before them.
  void answer(std::size_t count = SIZE_MAX) {
    for (; count > 0 && !held.empty(); --count) {
      (void)wire.try_send(WirePong{std::move(held.front())});
      held.pop_front();
    }
  }

  void push(ServerMessage message) { (void)wire.try_send(std::move(message)); }
  void drop(std::string error = "conexão encerrada pelo servidor") {
    (void)wire.try_send(WireEnd{std::move(error)});
    fail_from = 0;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(message_type(m));
    return out;
  }
};

class FakeCloud;

// Reads the wire as the real connection reads its socket: a message waits for the sink's room,
// and once the close frame went out nothing more is seen.
class FakeConnection final : public WsConnection {
 public:
  FakeConnection(FakeCloud* cloud, std::shared_ptr<FakeSocket> socket, runtime::Receiver<Wire> rx)
      : cloud_(cloud), socket_(std::move(socket)), rx_(std::move(rx)) {}
  ~FakeConnection() override;
  asio::awaitable<std::expected<void, std::string>> send(AgentMessage message,
                                                         runtime::CancelToken cancel) override;
  asio::awaitable<std::expected<void, std::string>> ping(std::string payload,
                                                         runtime::CancelToken) override;
  asio::awaitable<void> read(std::shared_ptr<WsSink> sink) override {
    return read_wire(socket_, std::move(*std::exchange(rx_, std::nullopt)), std::move(sink));
  }
  asio::awaitable<void> close() override;

 private:
  static asio::awaitable<void> read_wire(std::shared_ptr<FakeSocket> socket,
                                         runtime::Receiver<Wire> rx, std::shared_ptr<WsSink> sink) {
    for (;;) {
      auto receiving = rx.recv();
      std::optional<Wire> next = co_await std::move(receiving);
      if (socket->closed || socket->released) co_return;
      if (!next) {
        sink->end("conexão encerrada pelo servidor");
        co_return;
      }
      if (auto* message = std::get_if<ServerMessage>(&*next)) {
        auto handing = sink->message(std::move(*message));
        if (!co_await std::move(handing)) co_return;
      } else if (auto* pong = std::get_if<WirePong>(&*next)) {
        sink->pong(std::move(pong->payload));
      } else {
        sink->end(std::move(std::get<WireEnd>(*next).error));
        co_return;
      }
    }
  }

  FakeCloud* cloud_;
  std::shared_ptr<FakeSocket> socket_;
  std::optional<runtime::Receiver<Wire>> rx_;
};

// Jobs are offered over HTTP until acknowledged, in the order they were created; reports are
// counted per job.
class FakeCloud final : public ApiClient, public WsConnector {
 public:
  // Scripts: popped front first; when empty the call succeeds.
  std::deque<std::optional<ApiClientError>> register_script;
  std::deque<std::optional<std::string>> connect_script;
  std::deque<std::optional<ApiClientError>> fetch_script;
  std::deque<bool> status_fails;  // true: that report_status call fails
  // The next report_status waits for this token; it then fails when its own token was cancelled
  // too, as a request abandoned halfway (the service may have taken it all the same).
  std::optional<runtime::CancelToken> hold_next_status;
  bool printers_fail = false;
  std::vector<std::string> canceled_next;  // given once in the next poll reply

  // What happened, in order: "register", "connect", "printers", "status:<type>:<id>", "fetch".
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> fetch_after;
  std::vector<PrinterList> printer_reports;
  std::vector<std::shared_ptr<FakeSocket>> sockets;
  std::function<void()> on_register;
  std::function<void()> on_fetch;
  std::function<void(const domain::JobReport&)> on_status;
  std::function<bool(const domain::JobReport&)> fail_status;
  // Sends fail from this index on, for each new socket in turn.
  std::deque<std::size_t> socket_fail_from;

  // Service jobs: offered by polls until acknowledged; `pushed` ones also over the socket.
  std::vector<domain::Job> jobs;
  std::set<std::string> acked;
  std::map<std::string, int> final_reports;
  std::map<std::string, std::set<std::string>> final_texts;  // "done:j1", per job
  std::function<void(FakeSocket&)> on_connect;
  std::size_t poll_batch = 5;

  runtime::Watch<std::uint64_t> version{0};

  void bump() { version.send(version.borrow() + 1); }
  std::shared_ptr<FakeSocket> socket() const { return sockets.empty() ? nullptr : sockets.back(); }

  // Waits until `done` holds; every change of the fake wakes it.
  asio::awaitable<void> until(std::function<bool()> done) {
    auto rx = version.subscribe();
    while (!done()) co_await rx.changed();
  }

  void add_job(domain::Job job, bool push) {
    jobs.push_back(job);
    if (push && socket() && !socket()->closed) socket()->push(server_message::JobNew{job});
    bump();
  }

  void take_report(const domain::JobReport& report, std::string channel) {
    calls.push_back(channel + ":" + report_text(report));
    if (std::holds_alternative<domain::report::Ack>(report)) {
      acked.insert(domain::job_report_id(report));
    } else {
      ++final_reports[domain::job_report_id(report)];
      final_texts[domain::job_report_id(report)].insert(report_text(report));
    }
  }

  asio::awaitable<std::expected<RegisterResponse, ApiClientError>> register_station(
      runtime::CancelToken) override {
    calls.push_back("register");
    if (on_register) on_register();
    bump();
    std::optional<ApiClientError> failure;
    if (!register_script.empty()) {
      failure = register_script.front();
      register_script.pop_front();
    }
    if (failure) co_return std::unexpected(*failure);
    co_return RegisterResponse{"st-1", "wss://cloud.test/ws", 15};
  }

  asio::awaitable<std::expected<PollResponse, ApiClientError>> fetch_jobs(
      std::optional<std::string> after, runtime::CancelToken) override {
    calls.push_back("fetch");
    if (on_fetch) on_fetch();
    fetch_after.push_back(after);
    bump();
    if (!fetch_script.empty()) {
      auto failure = fetch_script.front();
      fetch_script.pop_front();
      if (failure) co_return std::unexpected(*failure);
    }
    PollResponse reply;
    reply.canceled = std::exchange(canceled_next, {});
    // Like the service, which orders jobs by creation: with `after`, only the jobs created
    // after that one.
    auto first = jobs.begin();
    if (after) {
      auto named = std::ranges::find(jobs, *after, &domain::Job::id);
      if (named != jobs.end()) first = std::next(named);
    }
    for (auto job = first; job != jobs.end(); ++job) {
      if (reply.jobs.size() == poll_batch) break;
      if (!acked.contains(job->id)) reply.jobs.push_back(*job);
    }
    co_return reply;
  }

  asio::awaitable<std::expected<void, ApiClientError>> report_status(
      domain::JobReport report, runtime::CancelToken cancel) override {
    if (on_status) on_status(report);
    bump();
    if (auto hold = std::exchange(hold_next_status, std::nullopt)) {
      co_await hold->cancelled();
      if (cancel.is_cancelled()) {
        calls.push_back("abandoned:" + report_text(report));
        co_return std::unexpected(ApiClientError{"rede: error sending request"});
      }
    }
    bool fail = fail_status && fail_status(report);
    if (!status_fails.empty()) {
      fail = fail || status_fails.front();
      status_fails.pop_front();
    }
    if (fail) {
      calls.push_back("failed:" + report_text(report));
      co_return std::unexpected(ApiClientError{"API respondeu 500 Internal Server Error: ", false});
    }
    take_report(report, "status");
    co_return std::expected<void, ApiClientError>{};
  }

  asio::awaitable<std::expected<void, ApiClientError>> report_printers(
      std::vector<domain::PrinterInfo> printers, runtime::CancelToken) override {
    calls.push_back("printers");
    bump();
    if (printers_fail) co_return std::unexpected(ApiClientError{"rede: error sending request"});
    printer_reports.push_back(std::move(printers));
    co_return std::expected<void, ApiClientError>{};
  }

  asio::awaitable<std::expected<std::optional<domain::Release>, ApiClientError>> check_update(
      runtime::CancelToken) override {
    co_return std::optional<domain::Release>{};
  }

  asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::PrintError>> download(
      std::string, runtime::CancelToken) override {
    co_return std::unexpected(domain::PrintError{domain::ErrorCode::BadContent, "não usado"});
  }

  asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      std::string, runtime::CancelToken) override {
    calls.push_back("connect");
    bump();
    std::optional<std::string> failure;
    if (!connect_script.empty()) {
      failure = connect_script.front();
      connect_script.pop_front();
    }
    if (failure) co_return std::unexpected(*failure);
    auto [tx, rx] = runtime::unbounded_channel<Wire>();
    auto socket = std::make_shared<FakeSocket>(std::move(tx));
    sockets.push_back(socket);
    if (!socket_fail_from.empty()) {
      socket->fail_from = socket_fail_from.front();
      socket_fail_from.pop_front();
    }
    if (on_connect) on_connect(*socket);
    for (const auto& job : jobs) {
      if (!acked.contains(job.id) && pushable.contains(job.id)) {
        socket->push(server_message::JobNew{job});
      }
    }
    co_return std::make_unique<FakeConnection>(this, socket, std::move(rx));
  }

  std::set<std::string> pushable;

  std::expected<void, std::string> on_send(FakeSocket& socket, AgentMessage message) {
    if (socket.sent.size() >= socket.fail_from) {
      bump();
      return std::unexpected(std::string("websocket: Broken pipe"));
    }
    if (auto* report = std::get_if<agent_message::Report>(&message)) {
      take_report(report->report, "ws");
    }
    socket.sent.push_back(std::move(message));
    bump();
    return {};
  }
};

inline FakeConnection::~FakeConnection() {
  socket_->released = true;
  (void)socket_->wire.try_send(WireEnd{"solto"});  // ends the reader, as a shut socket would
  cloud_->bump();
}

inline asio::awaitable<std::expected<void, std::string>> FakeConnection::send(
    AgentMessage message, runtime::CancelToken cancel) {
  if (auto hold = std::exchange(socket_->hold_next_send, std::nullopt)) {
    cloud_->bump();  // the send is under way
    co_await hold->cancelled();
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("websocket: cancelado"));
  }
  co_return cloud_->on_send(*socket_, std::move(message));
}

inline asio::awaitable<std::expected<void, std::string>> FakeConnection::ping(
    std::string payload, runtime::CancelToken) {
  // A write like any other: it fails once the sends do.
  if (socket_->fail_pings || socket_->sent.size() >= socket_->fail_from) {
    cloud_->bump();
    co_return std::unexpected(std::string("websocket: Broken pipe"));
  }
  socket_->pings.push_back(payload);
  socket_->held.push_back(std::move(payload));
  if (socket_->answer_pings) socket_->answer();
  cloud_->bump();
  co_return std::expected<void, std::string>{};
}

inline asio::awaitable<void> FakeConnection::close() {
  socket_->closed = true;
  (void)socket_->wire.try_send(WireEnd{"fechada"});
  cloud_->bump();
  co_return;
}

// Records what the transport hands to the agent; the cancel outcome is scripted per job.
class FakeIntake final : public JobIntake {
 public:
  boost::asio::awaitable<std::vector<bool>> receive(std::vector<domain::Job> jobs) override {
    std::vector<bool> acknowledge;
    for (const domain::Job& job : jobs) {
      received.push_back(job.id);
      if (on_receive) on_receive(job);
      acknowledge.push_back(!withheld.contains(job.id));
    }
    batches.push_back(jobs.size());
    if (changed) changed();
    if (hold) co_await hold->cancelled();
    co_return acknowledge;
  }
  boost::asio::awaitable<CancelOutcome> cancel(std::string job_id) override {
    canceled.push_back(job_id);
    if (changed) changed();
    auto it = outcomes.find(job_id);
    co_return it == outcomes.end() ? CancelOutcome::NotPending : it->second;
  }
  boost::asio::awaitable<void> delivered(domain::JobReport report) override {
    delivered_reports.push_back(report_text(report));
    if (changed) changed();
    co_return;
  }
  std::function<void()> changed;

  std::vector<std::string> received;
  // The size of each receive's batch.
  std::vector<std::size_t> batches;
  // Jobs received and not to be acknowledged.
  std::set<std::string> withheld;
  // While set, a receive returns only once it is cancelled (as a slow disk would).
  std::optional<runtime::CancelToken> hold;
  std::vector<std::string> canceled;
  std::vector<std::string> delivered_reports;
  std::map<std::string, CancelOutcome> outcomes;
  std::function<void(const domain::Job&)> on_receive;
};

class TransportHarness : public ::testing::Test {
 protected:
  TransportHarness() {
    settings.station_name = "estação";
    settings.version = "9.8.7";
    settings.heartbeat_interval = 1h;
    settings.poll_interval = 1h;
    settings.backoff_initial = 1ms;
    settings.backoff_maximum = 60ms;
    printers = {cloud_printer("zebra")};
    intake->changed = [cloud = cloud.get()] { cloud->bump(); };
  }
  // No pool thread may be posting to `io` while it is destroyed.
  ~TransportHarness() override { disk.join(); }

  // Builds the transport; call before start().
  void build() {
    auto [rtx, rrx] = runtime::unbounded_channel<domain::JobReport>();
    reports.emplace(std::move(rtx));
    auto [utx, urx] = runtime::bounded_channel<domain::Release>(4);
    updates.emplace(std::move(urx));
    std::shared_ptr<JobIntake> jobs = real_intake ? real_intake : intake;
    TransportDeps deps{cloud,
                       cloud,
                       control,
                       clock,
                       time,
                       jobs,
                       [this] { return printers; },
                       std::move(utx),
                       check_updates,
                       [this] { ++registrations; }};
    transport = std::make_shared<Transport>(std::move(deps), settings, std::move(rrx),
                                            watch->subscribe(), token);
  }

  void start() {
    if (!transport) build();
    asio::co_spawn(io, run_transport(transport), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "transport failed: " << runtime::describe(e);
      ended = true;
    });
  }

  // Runs `body` next to the transport, then stops the transport and runs it to its end.
  void run(std::function<asio::awaitable<void>()> body) {
    start();
    asio::co_spawn(io, body(), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "test body failed: " << runtime::describe(e);
      token.cancel();
    });
    drive();
    EXPECT_TRUE(ended) << "transport still running";
    finish_disk_work();
  }

  // Runs what the transport left to finish on its own (the removal of printed jobs' entries
  // after the record's flush), with no move of the clock.
  void finish_disk_work() {
    for (int turn = 0; turn < 1000; ++turn) {
      io.restart();
      if (io.poll() > 0) continue;
      std::promise<void> drained;
      asio::post(disk, [&drained] { drained.set_value(); });
      drained.get_future().wait();
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // Runs what can run; when nothing can, moves the clock to the next deadline. Work on the
  // disk pool counts as running: its completions come back to `io`. A run that needs more than
  // `kTurns` handlers, more than `kSteps` moves of the clock or a month of it has hung.
  void drive() {
    constexpr long kTurns = 20'000'000;
    constexpr int kSteps = 100'000;
    const auto give_up = time->steady_now() + std::chrono::days(30);
    long turns = 0;
    for (int step = 0; !ended && step < kSteps && turns < kTurns;) {
      io.restart();
      if (io.poll_one() > 0) {
        ++turns;
        continue;
      }
      std::promise<void> drained;
      asio::post(disk, [&drained] { drained.set_value(); });
      drained.get_future().wait();
      io.restart();
      if (io.poll_one() > 0) continue;
      const auto next = time->next_deadline();
      if (!next || *next > give_up) return;
      time->advance(*next - time->steady_now());
      ++step;
    }
  }

  AgentStatus status() const { return control->agent_status(); }

  // Waits for a session whose pongs then wait for answer(), and writes `report` on it.
  asio::awaitable<std::shared_ptr<FakeSocket>> write_unproven(domain::JobReport report) {
    auto opened = cloud->until([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    co_await std::move(opened);
    auto socket = cloud->socket();
    socket->answer_pings = false;
    const auto pings = socket->pings.size();
    (void)reports->try_send(std::move(report));
    auto pinged = cloud->until([&] { return socket->pings.size() > pings; });
    co_await std::move(pinged);
    co_return socket;
  }

  // Pause saves run here; the transport tests never pause, so one thread is plenty. Declared
  // before `io`: a transport still running at the end dies with `io`, and the disk lane it
  // holds must not outlive its pool.
  asio::thread_pool disk{1};
  asio::io_context io;
  std::shared_ptr<runtime::testing::ManualClock> time =
      std::make_shared<runtime::testing::ManualClock>(io);
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Control> control =
      std::make_shared<Control>(std::make_shared<FakePauseStore>(), clock, disk.get_executor());
  std::shared_ptr<FakeIntake> intake = std::make_shared<FakeIntake>();
  // Set before build(): the agent's own intake instead of the recording one.
  std::shared_ptr<JobIntake> real_intake;
  std::shared_ptr<runtime::Notify> check_updates = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Watch<PrinterList>> watch =
      std::make_shared<runtime::Watch<PrinterList>>(PrinterList{});
  PrinterList printers;
  TransportSettings settings;
  runtime::CancelToken token;
  std::optional<ReportSender> reports;
  std::optional<UpdateReceiver> updates;
  std::shared_ptr<Transport> transport;
  int registrations = 0;
  bool ended = false;
};

}  // namespace ovra::application::testing
