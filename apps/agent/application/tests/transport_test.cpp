#include <gtest/gtest.h>

#include <random>

#include "fake_history_store.hpp"
#include "fake_queue_store.hpp"
#include "ovra/application/use_cases/job_intake.hpp"
#include "ovra/application/use_cases/receive_job.hpp"
#include "ovra/application/use_cases/report_cleanup.hpp"
#include "ovra/build_info.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "transport_harness.hpp"

namespace ovra::application::testing {
namespace {

// Binds the wait to a named local before awaiting it: g++ 12 can free a temporary lambda twice
// when it shares its full expression with a co_await.
#define WAIT_FOR(...)                          \
  {                                            \
    auto waiting_ = cloud->until(__VA_ARGS__); \
    co_await std::move(waiting_);              \
  }

using log::Level;
using log::testing::CaptureLogs;
using Strings = std::vector<std::string>;

// How long a due pong may still take, for a heartbeat interval of a second or more.
constexpr auto kGrace = 1s;

TEST(Backoff, DoublesUpToTheMaximumAndResets) {
  Backoff backoff(1000ms, 60000ms);
  std::vector<long> delays;
  for (int k = 0; k < 9; ++k) delays.push_back(backoff.next().count() / 1000);
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1000ms);
}

using TransportSession = TransportHarness;

// register → connect → hello → the reports left over from polling, oldest first → messages
// from the service handed on → heartbeats and printer changes.
TEST_F(TransportSession, FullSession) {
  CaptureLogs logs;
  settings.heartbeat_interval = 5ms;
  cloud->register_script = {ApiClientError{"rede: error sending request", false}};
  cloud->status_fails = {true};
  intake->outcomes["c1"] = CancelOutcome::Discarded;
  intake->outcomes["c2"] = CancelOutcome::AlreadyPrinting;
  intake->on_receive = [&](const domain::Job& job) { cloud->calls.push_back("receive:" + job.id); };
  build();
  for (const char* id : {"r1", "r2", "r3"}) (void)reports->try_send(domain::report::Done{id});

  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] {
      return cloud->socket() && cloud->socket()->sent.size() >= 4 &&
             intake->delivered_reports.size() == 3;
    });
    auto socket = cloud->socket();
    EXPECT_EQ(status().state, ConnectionState::Online);
    EXPECT_EQ(status().last_error, std::nullopt);
    Strings types = socket->types();
    std::erase(types, "heartbeat");
    EXPECT_EQ(types, (Strings{"hello", "job.done", "job.done", "job.done"}));
    const auto& hello = std::get<agent_message::Hello>(socket->sent[0]);
    EXPECT_EQ(hello.station_name, "estação");
    EXPECT_EQ(hello.printers, printers);
    EXPECT_EQ(hello.version, "9.8.7");
    EXPECT_EQ(intake->delivered_reports, (Strings{"done:r1", "done:r2", "done:r3"}));

    socket->push(server_message::JobNew{cloud_job("j1")});
    socket->push(server_message::JobCancel{"c1"});
    socket->push(server_message::JobCancel{"c2"});
    socket->push(server_message::Unknown{});
    domain::Release release{"9.9.9", "linux-x64", "https://u", "ab", "sig", {}, {}};
    socket->push(server_message::AgentUpdate{release});
    socket->push(server_message::UpdateCheck{});
    co_await check_updates->notified();  // frames are handled in order: this one came last
    EXPECT_EQ(intake->received, Strings{"j1"});
    EXPECT_EQ(intake->canceled, (Strings{"c1", "c2"}));
    EXPECT_EQ(updates->try_recv().value(), release);
    EXPECT_NE(logs.find(Level::debug, "mensagem desconhecida ignorada"), nullptr);

    const PrinterList changed = {cloud_printer("nova")};
    watch->send(changed);
    (void)reports->try_send(domain::report::Failed{"r4", {domain::ErrorCode::Timeout, "t"}, true});
    WAIT_FOR([&] {
      return intake->delivered_reports.size() == 4 &&
             std::ranges::count(socket->types(), "printers.update") == 1 &&
             std::ranges::count(socket->types(), "heartbeat") >= 1;
    });
    for (const auto& m : socket->sent) {
      if (auto* update = std::get_if<agent_message::PrintersUpdate>(&m)) {
        EXPECT_EQ(update->printers, changed);
      }
      if (auto* beat = std::get_if<agent_message::Heartbeat>(&m)) {
        EXPECT_EQ(beat->at, clock->now_rfc3339());
      }
    }
  });

  auto socket = cloud->socket();
  const Strings types = socket->types();
  // The job is stored before its ack goes out: a crash between the two must not lose a job the
  // service believes delivered. Only a discarded job is reported canceled.
  const auto received = std::ranges::find(cloud->calls, "receive:j1");
  const auto ack = std::ranges::find(cloud->calls, "ws:ack:j1");
  ASSERT_NE(ack, cloud->calls.end());
  EXPECT_LT(received, ack);
  EXPECT_EQ(std::ranges::count(cloud->calls, "ws:canceled:c1"), 1);
  EXPECT_EQ(std::ranges::count(cloud->calls, "ws:canceled:c2"), 0);
  // A job taken on the socket leaves the poll's cursor alone.
  EXPECT_EQ(transport->state().job_cursor, std::nullopt);
  EXPECT_EQ(intake->delivered_reports.back(), "failed:r4");
  // One per turn of final reports: the three waiting at the start go in one, proven together.
  EXPECT_EQ(socket->pings, (Strings{"3", "4", "5"}));
  // Shutdown closes the socket with a close frame.
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(registrations, 1);
  const auto* registered = logs.find(Level::info, "registrado");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->field("station_id"), "st-1");
  EXPECT_EQ(logs.find(Level::info, "conectado")->field("printers"), "1");
}

TEST_F(TransportSession, RefusedTokenPollsWithAGrowingDelay) {
  CaptureLogs logs;
  for (int k = 0; k < 9; ++k) {
    cloud->register_script.push_back(ApiClientError{"API respondeu 401 Unauthorized: no", true});
  }
  std::vector<long> delays;
  cloud->on_register = [&] { delays.push_back(transport->state().backoff.current().count()); };
  std::optional<AgentStatus> polling;
  cloud->on_fetch = [&] {
    if (!polling) polling = status();
  };
  run([&]() -> asio::awaitable<void> { WAIT_FOR([&] { return delays.size() == 9; }); });
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  ASSERT_TRUE(polling);
  EXPECT_EQ(polling->state, ConnectionState::Unauthorized);
  EXPECT_EQ(polling->last_error, "token da estação recusado");
  EXPECT_EQ(logs.find(Level::warn, "registro falhou")->field("error"),
            "API respondeu 401 Unauthorized: no");
  EXPECT_NE(logs.find(Level::error, "token da estação recusado; verifique station_token"), nullptr);
  EXPECT_EQ(registrations, 0);
}

TEST_F(TransportSession, UnreachableSocketPollsAndRegistersAgainEachTime) {
  for (int k = 0; k < 3; ++k) cloud->connect_script.push_back("timeout ao conectar");
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() != nullptr; });
    // Each failed connect was followed by a polling phase and a new registration.
    EXPECT_EQ(std::ranges::count(cloud->calls, "register"), 4);
    EXPECT_EQ(std::ranges::count(cloud->calls, "fetch"), 3);
    EXPECT_EQ(cloud->calls.front(), "register");
    EXPECT_EQ(cloud->calls[1], "connect");
    EXPECT_EQ(cloud->calls[2], "printers");
  });
  EXPECT_EQ(registrations, 4);
}

TEST_F(TransportSession, ConnectionStatesAlongTheWay) {
  // Offline, then polling with the socket's error, then online.
  cloud->register_script = {ApiClientError{"rede: error sending request", false}};
  cloud->connect_script = {"timeout ao conectar"};
  // Seen at the first registration, then at the start of each polling phase.
  std::vector<std::pair<ConnectionState, std::optional<std::string>>> seen;
  cloud->on_register = [&] {
    if (seen.empty()) seen.emplace_back(status().state, status().last_error);
  };
  cloud->on_fetch = [&] { seen.emplace_back(status().state, status().last_error); };
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return seen.size() == 3 && status().state == ConnectionState::Online; });
    EXPECT_EQ(status().station_id, "st-1");
    cloud->socket()->drop("websocket: Connection reset by peer");
    WAIT_FOR([&] { return seen.size() == 4; });
  });
  using S = ConnectionState;
  EXPECT_EQ(seen[0], std::pair(S::Starting, std::optional<std::string>()));
  EXPECT_EQ(seen[1],
            std::pair(S::Offline, std::optional<std::string>("rede: error sending request")));
  EXPECT_EQ(seen[2], std::pair(S::Polling, std::optional<std::string>(
                                               "websocket indisponível: timeout ao conectar")));
  EXPECT_EQ(seen[3],
            std::pair(S::Polling, std::optional<std::string>(
                                      "websocket caiu: websocket: Connection reset by peer")));
}

TEST_F(TransportSession, AConnectResetsTheDelayAndAReconnectSkipsPolling) {
  cloud->register_script = {ApiClientError{"x"}, ApiClientError{"x"}, ApiClientError{"x"}};
  std::vector<long> delays;
  cloud->on_register = [&] { delays.push_back(transport->state().backoff.current().count()); };
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->sockets.size() == 1 && !cloud->socket()->sent.empty(); });
    const auto fetches = std::ranges::count(cloud->calls, "fetch");
    control->request_reconnect();
    WAIT_FOR([&] { return cloud->sockets.size() == 2 && !cloud->socket()->sent.empty(); });
    EXPECT_TRUE(cloud->sockets[0]->closed);
    EXPECT_EQ(std::ranges::count(cloud->calls, "fetch"), fetches);  // no polling phase
    cloud->socket()->drop();
    WAIT_FOR([&] { return delays.size() == 6; });
  });
  // Three failures: 1, 2, 4; the connect resets; the reconnect starts at once; the drop polls 1.
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 1, 2}));
}

TEST_F(TransportSession, AFailedAckKeepsTheJobOfferedToTheNextPoll) {
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->socket()->fail_from = 1;  // the ack fails
    cloud->add_job(cloud_job("j1"), true);
    WAIT_FOR([&] { return status().state == ConnectionState::Polling; });
    EXPECT_EQ(intake->received, Strings{"j1"});  // stored before the ack was tried
    EXPECT_EQ(status().last_error, "websocket caiu: websocket: Broken pipe");
    // The cursor did not move past it: the poll's reply offers it again (the intake ignores a
    // job it holds).
    WAIT_FOR([&] { return intake->received.size() == 2; });
  });
  EXPECT_EQ(intake->received, (Strings{"j1", "j1"}));
  EXPECT_EQ(cloud->fetch_after.front(), std::nullopt);
  EXPECT_EQ(std::ranges::count(cloud->calls, "status:ack:j1"), 1);
}

// A job without an id would be stored under no name the queue lists again: it is neither
// stored nor acknowledged, on the socket or in a poll, the poll's cursor does not move to it, and
// the jobs around it go on as usual. Offered again and again, it is warned of once.
TEST_F(TransportSession, AJobWithoutAnIdIsRefusedUnacknowledged) {
  CaptureLogs logs;
  build();
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->add_job(cloud_job(""), true);
    cloud->add_job(cloud_job("j1"), true);
    WAIT_FOR([&] { return cloud->acked.contains("j1"); });
    EXPECT_EQ(cloud->socket()->types(), (Strings{"hello", "job.ack"}));
    // The poll between two sessions offers it again.
    cloud->socket()->drop();
    WAIT_FOR([&] { return cloud->sockets.size() == 2 && !cloud->socket()->sent.empty(); });
  });
  EXPECT_EQ(intake->received, Strings{"j1"});
  EXPECT_EQ(cloud->calls, (Strings{"register", "connect", "ws:ack:j1", "printers", "fetch",
                                   "register", "connect"}));
  EXPECT_EQ(transport->state().job_cursor, std::nullopt);
  constexpr std::string_view kRefused = "trabalho sem id recusado; não confirmado ao serviço";
  const auto* refused = logs.find(Level::warn, kRefused);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->field("printer"), "zebra");
  EXPECT_EQ(std::ranges::count(logs.events(), kRefused, &log::testing::CapturedEvent::message), 2);
  EXPECT_EQ(std::ranges::count_if(logs.events(),
                                  [&](const log::testing::CapturedEvent& event) {
                                    return event.message == kRefused && event.level == Level::warn;
                                  }),
            1);
}

// job.new messages read while the one before them is stored reach the intake together, and each
// is acknowledged (in order) only once the intake has returned; a job.cancel read behind them
// waits for them.
TEST_F(TransportSession, JobsReadTogetherAreStoredTogetherThenAcknowledgedInOrder) {
  build();
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    runtime::CancelToken stored;
    intake->hold = stored;
    intake->withheld.insert("j3");
    cloud->add_job(cloud_job("j1"), true);
    WAIT_FOR([&] { return intake->received.size() == 1; });
    for (const char* id : {"j2", "j3", "j4"}) cloud->add_job(cloud_job(id), true);
    cloud->socket()->push(server_message::JobCancel{"j3"});
    // Whatever can run runs before the clock moves: the reader reads on while j1 is stored.
    auto later = time->wait_until(time->steady_now() + 1ms);
    co_await std::move(later);
    EXPECT_EQ(cloud->socket()->types(), Strings{"hello"}) << "acknowledged before it was stored";
    EXPECT_TRUE(intake->canceled.empty()) << "the cancel overtook the jobs before it";
    stored.cancel();
    WAIT_FOR([&] { return intake->canceled.size() == 1; });
  });
  EXPECT_EQ(intake->batches, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(intake->received, (Strings{"j1", "j2", "j3", "j4"}));
  Strings acks;
  std::ranges::copy_if(cloud->calls, std::back_inserter(acks),
                       [](const std::string& call) { return call.starts_with("ws:ack:"); });
  EXPECT_EQ(acks, (Strings{"ws:ack:j1", "ws:ack:j2", "ws:ack:j4"}));
}

// A pong read right behind a run of job.new messages is taken aside while they are stored; when
// their acknowledgement then breaks the session, it still proves its report.
TEST_F(TransportSession, APongReadBehindJobsStillProvesWhenTheirAckBreaksTheSession) {
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::report::Done{"r1"});
    auto socket = co_await std::move(writing);
    runtime::CancelToken stored;
    intake->hold = stored;
    socket->push(server_message::JobNew{cloud_job("j0")});
    WAIT_FOR([&] { return intake->received.size() == 1; });
    socket->push(server_message::JobNew{cloud_job("j1")});
    socket->push(server_message::JobNew{cloud_job("j2")});
    socket->answer();
    socket->fail_from = socket->sent.size() + 1;  // j0's ack goes out, j1's breaks
    auto later = time->wait_until(time->steady_now() + 1ms);
    co_await std::move(later);
    stored.cancel();
    WAIT_FOR([&] { return cloud->sockets.size() == 2 && !cloud->socket()->sent.empty(); });
  });
  EXPECT_EQ(intake->batches, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(intake->delivered_reports, Strings{"done:r1"});
  EXPECT_EQ(cloud->final_reports["r1"], 1) << "the proven report was sent again";
}

TEST_F(TransportSession, AFailedFlushKeepsTheRestInOrder) {
  cloud->register_script = {ApiClientError{"x"}};
  cloud->status_fails = {true};
  cloud->socket_fail_from = {2};  // the hello and r1 pass, r1's ping fails
  build();
  for (const char* id : {"r1", "r2", "r3"}) (void)reports->try_send(domain::report::Done{id});
  std::vector<Strings> pending_at_status;
  cloud->on_status = [&](const domain::JobReport&) {
    Strings p;
    for (const auto& r : transport->state().pending) p.push_back(report_text(r.report));
    pending_at_status.push_back(p);
  };
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return intake->delivered_reports.size() == 3; });
  });
  // First phase: all three wait, the first is refused. Session: r1 goes out unproven, the
  // connection breaks. The next phase starts with r1 again, then r2 and r3, in that order.
  ASSERT_GE(pending_at_status.size(), 2u);
  EXPECT_EQ(pending_at_status[0], (Strings{"done:r1", "done:r2", "done:r3"}));
  EXPECT_EQ(pending_at_status[1], (Strings{"done:r1", "done:r2", "done:r3"}));
  EXPECT_EQ(intake->delivered_reports, (Strings{"done:r1", "done:r2", "done:r3"}));
  EXPECT_EQ(cloud->sockets[0]->types(), (Strings{"hello", "job.done"}));
}

// A lost session lets go of its connection before the polling phase, not after it.
TEST_F(TransportSession, TheLostConnectionIsDroppedBeforePolling) {
  std::vector<bool> released_at_fetch;
  cloud->on_fetch = [&] { released_at_fetch.push_back(cloud->sockets.at(0)->released); };
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->socket()->drop();
    WAIT_FOR([&] { return !released_at_fetch.empty(); });
  });
  ASSERT_FALSE(released_at_fetch.empty());
  EXPECT_EQ(released_at_fetch.front(), true);
  EXPECT_FALSE(cloud->sockets[0]->closed);  // dropped, not closed
}

// A shutdown that comes while a frame is being written lets the write finish and then closes
// the session: it is not a lost connection. A write that breaks meanwhile loses the session,
// which is logged as such even though the shutdown has come; no polling follows either way.
class TransportShutdownDuringASend : public TransportHarness,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(TransportShutdownDuringASend, ClosesTheSessionOrLogsItsLoss) {
  const bool breaks = GetParam();
  CaptureLogs logs;
  build();
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->socket()->hold_next_send = token;  // released by the shutdown at the end of the body
    if (breaks) cloud->socket()->fail_from = cloud->socket()->sent.size();
    (void)reports->try_send(domain::report::Done{"r1"});
    WAIT_FOR([&] { return !cloud->socket()->hold_next_send; });
  });
  EXPECT_EQ(cloud->sockets.size(), 1u);
  EXPECT_EQ(cloud->socket()->types(), breaks ? Strings{"hello"} : (Strings{"hello", "job.done"}));
  EXPECT_EQ(cloud->socket()->closed, !breaks);
  EXPECT_TRUE(cloud->socket()->released);
  EXPECT_EQ(intake->delivered_reports, breaks ? Strings{} : Strings{"done:r1"});
  EXPECT_EQ(logs.find(Level::warn, "websocket caiu") != nullptr, breaks);
  EXPECT_EQ(std::ranges::count(cloud->calls, "fetch"), 0);
}

INSTANTIATE_TEST_SUITE_P(WriteGoesThroughOrBreaks, TransportShutdownDuringASend, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Breaks" : "GoesThrough";
                         });

// A reconnect request taken together with a report whose send would fail still reconnects at
// once; the report goes out on the new connection.
TEST_F(TransportSession, AReconnectRequestIsCarriedOutWhateverCameWithIt) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1h;
  build();
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->socket()->fail_from = 1;
    (void)reports->try_send(domain::report::Done{"r1"});
    control->request_reconnect();
    WAIT_FOR([&] { return intake->delivered_reports.size() == 1; });
  });
  ASSERT_EQ(cloud->sockets.size(), 2u);
  EXPECT_TRUE(cloud->sockets[0]->closed);
  EXPECT_EQ(cloud->sockets[1]->types(), (Strings{"hello", "job.done"}));
  EXPECT_EQ(std::ranges::count(cloud->calls, "fetch"), 0);  // no polling phase
  EXPECT_EQ(std::ranges::count(cloud->calls, "register"), 2);
}

// The canceled report of a job discarded on the service's word is kept when its send fails and
// goes out later, on the socket or over HTTP.
TEST_F(TransportSession, AFailedCanceledReportOnTheSocketIsSentLater) {
  intake->outcomes["c1"] = CancelOutcome::Discarded;
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    cloud->socket()->fail_from = 1;
    cloud->socket()->push(server_message::JobCancel{"c1"});
    WAIT_FOR([&] { return cloud->final_reports.contains("c1"); });
  });
  EXPECT_EQ(intake->canceled, Strings{"c1"});
  EXPECT_EQ(cloud->final_reports["c1"], 1);
}

// The canceled report of a job the service canceled stays a report only: sent again after its
// pong failed to come, its delivery still removes no queue entry (the job may be taken anew).
TEST_F(TransportSession, AnUnprovenCanceledReportSentAgainRemovesNoEntry) {
  intake->outcomes["c1"] = CancelOutcome::Discarded;
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    auto socket = cloud->socket();
    socket->answer_pings = false;
    socket->push(server_message::JobCancel{"c1"});
    WAIT_FOR([&] { return socket->pings.size() == 1; });
    socket->drop();
    WAIT_FOR([&] { return cloud->final_reports["c1"] == 2; });
  });
  EXPECT_EQ(intake->delivered_reports, Strings{});
}

// A final report written on the socket lets its queue entry go only once the pong to the ping
// that followed it proves the service read it. Unproven when the session ends, it goes out
// again, in its place, over HTTP: the service may then get it twice, never not at all.
struct ProofCase {
  const char* name;
  bool answer_pings;
  bool fail_pings;
};

class TransportReportProof : public TransportHarness,
                             public ::testing::WithParamInterface<ProofCase> {};

TEST_P(TransportReportProof, AReportLeavesTheQueueOnlyOnceProven) {
  const ProofCase c = GetParam();
  settings.poll_interval = 1h;
  build();
  std::optional<Strings> pending_at_status;
  cloud->on_status = [&](const domain::JobReport&) {
    if (pending_at_status) return;
    pending_at_status.emplace();
    for (const auto& r : transport->state().pending)
      pending_at_status->push_back(report_text(r.report));
  };
  Strings delivered_while_open;
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    auto socket = cloud->socket();
    socket->answer_pings = c.answer_pings;
    socket->fail_pings = c.fail_pings;
    (void)reports->try_send(domain::report::Done{"r1"});
    (void)reports->try_send(domain::report::Failed{"r2", {domain::ErrorCode::Timeout, "t"}, true});
    if (!c.answer_pings && !c.fail_pings) {
      WAIT_FOR([&] { return socket->pings.size() == 1; });
      delivered_while_open = intake->delivered_reports;
      socket->drop();
    }
    WAIT_FOR([&] { return intake->delivered_reports.size() == 2; });
  });
  EXPECT_EQ(intake->delivered_reports, (Strings{"done:r1", "failed:r2"}));
  EXPECT_EQ(delivered_while_open, Strings{});
  EXPECT_EQ(cloud->sockets[0]->types().at(1), "job.done");
  if (c.answer_pings) {
    EXPECT_FALSE(pending_at_status.has_value());          // nothing went over HTTP
    EXPECT_EQ(cloud->sockets[0]->pings, (Strings{"2"}));  // both written, then one ping
  } else {
    // Both back in their order, r1 first even when r2 had not been written yet.
    EXPECT_EQ(pending_at_status, (Strings{"done:r1", "failed:r2"}));
    EXPECT_EQ(cloud->final_reports["r1"], 2);  // once on the socket, once over HTTP
  }
}

INSTANTIATE_TEST_SUITE_P(Pongs, TransportReportProof,
                         ::testing::Values(ProofCase{"Answered", true, false},
                                           ProofCase{"NeverAnswered", false, false},
                                           ProofCase{"PingFails", false, true}),
                         [](const ::testing::TestParamInfo<ProofCase>& param) {
                           return param.param.name;
                         });

// A session closed on purpose first reads on for the pongs of the reports it wrote (the close
// frame would hide them), within its limit: a report proven is not sent again by the next one.
struct ClosingCase {
  const char* name;
  bool shutdown;  // else a reconnect request
  bool answered;  // the pong comes only after the session was asked to end
};

class TransportClosingSession : public TransportHarness,
                                public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(TransportClosingSession, WaitsForThePongsOfItsReportsBeforeTheCloseFrame) {
  const ClosingCase c = GetParam();
  settings.proof_wait = 5s;
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::report::Done{"r1"});
    auto socket = co_await std::move(writing);
    const auto asked = time->steady_now();
    if (c.shutdown) {
      token.cancel();
    } else {
      control->request_reconnect();
    }
    // Still reading for the pong until the limit, and not a moment longer.
    auto waiting = time->wait_until(asked + 5s - 1ms);
    co_await std::move(waiting);
    EXPECT_FALSE(socket->closed);
    if (c.answered) {
      socket->answer();
    } else {
      auto limit = time->wait_until(asked + 5s);
      co_await std::move(limit);
      EXPECT_TRUE(socket->closed);
    }
    if (!c.shutdown) {
      WAIT_FOR([&] { return cloud->sockets.size() == 2 && !cloud->socket()->sent.empty(); });
      // r1 again, when unproven.
      if (!c.answered) {
        WAIT_FOR([&] { return !cloud->socket()->pings.empty(); });
      }
    }
  });
  EXPECT_TRUE(cloud->sockets[0]->closed);
  if (c.answered) {
    EXPECT_EQ(intake->delivered_reports, Strings{"done:r1"});
    EXPECT_EQ(cloud->final_reports["r1"], 1);
    if (!c.shutdown) {
      EXPECT_EQ(cloud->sockets[1]->types(), Strings{"hello"});
    }
  } else if (c.shutdown) {
    EXPECT_EQ(intake->delivered_reports, Strings{});
    EXPECT_EQ(transport->state().pending.size(), 1u);
  } else {
    EXPECT_EQ(cloud->final_reports["r1"], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TransportClosingSession,
                         ::testing::Values(ClosingCase{"ShutdownPongLate", true, true},
                                           ClosingCase{"ReconnectPongLate", false, true},
                                           ClosingCase{"ShutdownPongNever", true, false},
                                           ClosingCase{"ReconnectPongNever", false, false}),
                         [](const ::testing::TestParamInfo<ClosingCase>& param) {
                           return param.param.name;
                         });

// A service (or a proxy) that never answers the pings leaves reports unproven: a heartbeat
// interval after the write, and a grace after that, the session counts as lost and they go out
// again.
TEST_F(TransportSession, AMissingPongWithinAHeartbeatLosesTheSession) {
  settings.heartbeat_interval = 30s;
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::report::Done{"r1"});
    auto socket = co_await std::move(writing);
    const auto lost_at = time->steady_now() + 30s + kGrace;
    auto before = time->wait_until(lost_at - 1ms);
    co_await std::move(before);
    EXPECT_FALSE(socket->released);
    auto then = time->wait_until(lost_at);
    co_await std::move(then);
    EXPECT_TRUE(socket->released);
    WAIT_FOR([&] { return !intake->delivered_reports.empty(); });
  });
  EXPECT_EQ(cloud->sockets[0]->pings.size(), 1u);
  EXPECT_EQ(cloud->final_reports["r1"], 2);
  EXPECT_EQ(intake->delivered_reports, Strings{"done:r1"});
  EXPECT_EQ(status().last_error, "websocket caiu: pong não recebido");
}

// A pong that came while the session was busy elsewhere (here a slow write) is taken before the
// deadline that passed meanwhile, not mistaken for a missing one: the session stays, the report
// is not sent again. The parameter is the messages the service sent before the pong: with more
// than the reader keeps unhandled, the pong is still on the socket when the session finds the
// report due, and the grace lets the reader get to it.
class TransportLatePong : public TransportHarness, public ::testing::WithParamInterface<int> {
 protected:
  // Sends `count` jobs, then answers the pings held so far (or the oldest `pongs`).
  void jobs_then_pongs(FakeSocket& socket, std::size_t pongs = SIZE_MAX) {
    for (int k = 0; k < GetParam(); ++k) {
      socket.push(server_message::JobNew{cloud_job("a" + std::to_string(k))});
    }
    socket.answer(pongs);
  }
};

TEST_P(TransportLatePong, APongWaitingUnreadAtItsDeadlineStillProves) {
  CaptureLogs logs;
  settings.heartbeat_interval = 30s;
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::report::Done{"r1"});
    auto socket = co_await std::move(writing);
    const auto written = time->steady_now();
    runtime::CancelToken slow_write;
    socket->hold_next_send = slow_write;
    watch->send(PrinterList{cloud_printer("nova")});
    WAIT_FOR([&] { return !socket->hold_next_send; });  // the session is inside the write
    jobs_then_pongs(*socket);
    // The pong's deadline, and a grace after it, pass while the write is under way.
    auto past = time->wait_until(written + 30s + 2 * kGrace);
    co_await std::move(past);
    slow_write.cancel();
    WAIT_FOR([&] { return !intake->delivered_reports.empty(); });
  });
  EXPECT_EQ(cloud->sockets.size(), 1u);
  EXPECT_EQ(cloud->final_reports["r1"], 1);
  EXPECT_EQ(intake->delivered_reports, Strings{"done:r1"});
  EXPECT_EQ(intake->received.size(), static_cast<std::size_t>(GetParam()));
  EXPECT_EQ(logs.find(Level::warn, "websocket caiu"), nullptr);
}

// Once the overdue report is proven the session goes on: a report written later, not yet due,
// holds up neither the next report nor the session, also past the grace of the first.
TEST_P(TransportLatePong, AReportNotYetDueHoldsNothingUp) {
  CaptureLogs logs;
  settings.heartbeat_interval = 30s;
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::report::Done{"r1"});
    auto socket = co_await std::move(writing);
    // r1 is due at written + 30 s; r2, written 10 s later, at written + 40 s.
    const auto written = time->steady_now();
    auto later = time->wait_until(written + 10s);
    co_await std::move(later);
    auto second = write_unproven(domain::report::Done{"r2"});
    co_await std::move(second);
    // r1's pong comes while the session is inside a write that outlasts r1's deadline, not r2's.
    runtime::CancelToken slow_write;
    socket->hold_next_send = slow_write;
    watch->send(PrinterList{cloud_printer("nova")});
    WAIT_FOR([&] { return !socket->hold_next_send; });
    jobs_then_pongs(*socket, 1);
    auto past_r1 = time->wait_until(written + 35s);
    co_await std::move(past_r1);
    slow_write.cancel();
    WAIT_FOR([&] { return intake->delivered_reports == Strings{"done:r1"}; });
    // Past r1's grace, still before r2's deadline: r3 goes out on the same session.
    auto past_grace = time->wait_until(written + 35s + 2 * kGrace);
    co_await std::move(past_grace);
    (void)reports->try_send(domain::report::Done{"r3"});
    WAIT_FOR([&] { return cloud->final_reports["r3"] == 1; });
    // r2 falls due on its own and gets a grace of its own.
    auto within_grace = time->wait_until(written + 40s + kGrace / 2);
    co_await std::move(within_grace);
    socket->answer();
    WAIT_FOR([&] { return intake->delivered_reports.size() == 3; });
  });
  EXPECT_EQ(cloud->sockets.size(), 1u);
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(cloud->final_reports[id], 1) << id;
  EXPECT_EQ(intake->delivered_reports, (Strings{"done:r1", "done:r2", "done:r3"}));
  EXPECT_EQ(logs.find(Level::warn, "websocket caiu"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(MessagesBeforeThePong, TransportLatePong, ::testing::Values(0, 12));

// The agent's own intake: a failed job offered again while its failed report awaits the pong is
// taken as new, and the pong then leaves the new entry alone; a printed one is not taken again.
class TransportJobOfferedAgain : public TransportHarness,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(TransportJobOfferedAgain, BeforeItsReportIsProven) {
  const bool failed = GetParam();
  auto queue = std::make_shared<FakeQueueStore>();
  auto queue_disk = std::make_shared<QueueDisk>(queue, disk.get_executor());
  auto history =
      std::make_shared<HistoryDisk>(std::make_shared<FakeHistoryStore>(), disk.get_executor());
  auto [jobs_tx, jobs_rx] = runtime::unbounded_channel<domain::Job>();
  struct Intake final : JobIntake {
    std::shared_ptr<ReceiveJob> reception;
    std::shared_ptr<ReportCleanup> cleanup;
    asio::awaitable<std::vector<bool>> receive(std::vector<domain::Job> jobs) override {
      auto receiving = reception->receive_jobs(std::move(jobs));
      co_return co_await std::move(receiving);
    }
    asio::awaitable<CancelOutcome> cancel(std::string) override {
      co_return CancelOutcome::NotPending;
    }
    asio::awaitable<void> delivered(domain::JobReport report) override {
      auto removing = cleanup->remove_reported_job(std::move(report));
      co_await std::move(removing);
    }
  };
  auto own = std::make_shared<Intake>();
  own->reception = std::make_shared<ReceiveJob>(queue_disk, history, control, clock, jobs_tx);
  own->cleanup =
      std::make_shared<ReportCleanup>(queue_disk, history, std::make_shared<InFlightPrints>());
  real_intake = own;
  const domain::PrintError offline{domain::ErrorCode::PrinterOffline, "fora"};
  const domain::Outcome held =
      failed ? domain::Outcome(domain::OutcomeFailed{offline, false}) : domain::OutcomeDone{};
  queue->put(domain::QueuedJob{cloud_job("f1"), 3, "2026-01-01T00:00:00Z", held});
  build();
  run([&]() -> asio::awaitable<void> {
    auto writing = write_unproven(domain::job_report("f1", held));
    auto socket = co_await std::move(writing);
    cloud->add_job(cloud_job("f1"), true);
    WAIT_FOR([&] { return cloud->acked.contains("f1"); });
    // Read before the session closes.
    socket->answer();
  });
  auto handed = jobs_rx.try_recv();
  if (!failed) {
    EXPECT_FALSE(handed.has_value());
    EXPECT_FALSE(queue->contains("f1"));
    return;
  }
  ASSERT_TRUE(handed.has_value()) << "the job offered again never reached the worker";
  EXPECT_EQ(handed->id, "f1");
  const auto entry = queue->entry("f1");
  ASSERT_TRUE(entry.has_value()) << "the pong of the old report removed the new entry";
  EXPECT_EQ(entry->attempts, 0u);
  EXPECT_FALSE(entry->outcome.has_value());
}

INSTANTIATE_TEST_SUITE_P(HeldOutcome, TransportJobOfferedAgain, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Failed" : "Done";
                         });

// The agent's own intake on a queue whose folder flush succeeds or fails: new jobs are
// acknowledged only once flushed, yet worked on either way; a job already held is acknowledged
// once its folder is flushed, and not handed on again.
class TransportFolderFlush : public TransportHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(TransportFolderFlush, NewJobsAreAcknowledgedOnlyOnceTheirFolderIsFlushed) {
  const bool fails = GetParam();
  CaptureLogs logs;
  auto queue = std::make_shared<FakeQueueStore>();
  queue->fail_flush = fails;
  queue->put(domain::QueuedJob{cloud_job("held"), 0, "2026-01-01T00:00:00Z", std::nullopt});
  auto queue_disk = std::make_shared<QueueDisk>(queue, disk.get_executor());
  auto past = std::make_shared<FakeHistoryStore>();
  ASSERT_TRUE(
      past->append(domain::new_history_entry(cloud_job("printed"), domain::HistoryOutcome::Done, 1,
                                             "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z"))
          .has_value());
  auto history = std::make_shared<HistoryDisk>(past, disk.get_executor());
  auto [jobs_tx, jobs_rx] = runtime::unbounded_channel<domain::Job>();
  auto reception = std::make_shared<ReceiveJob>(queue_disk, history, control, clock, jobs_tx);
  real_intake = std::make_shared<AgentJobIntake>(
      reception,
      std::make_shared<CancelJob>(queue_disk, std::make_shared<JobTracker>(),
                                  std::make_shared<HistoryRecorder>(history, control, clock),
                                  std::make_shared<InFlightPrints>()),
      std::make_shared<ReportCleanup>(queue_disk, history, std::make_shared<InFlightPrints>()));
  build();
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    // A printed job is acknowledged without a flush: its ack tells the others are through.
    for (const char* id : {"n1", "n2", "held", "printed"}) cloud->add_job(cloud_job(id), true);
    WAIT_FOR([&] { return cloud->acked.contains("printed"); });
  });
  for (const char* id : {"n1", "n2", "held"}) EXPECT_EQ(cloud->acked.contains(id), !fails) << id;
  EXPECT_GE(queue->flush_count(), 1u);
  for (const char* id : {"n1", "n2"}) {
    auto handed = jobs_rx.try_recv();
    ASSERT_TRUE(handed.has_value()) << id << " never reached the worker";
    EXPECT_EQ(handed->id, id);
    EXPECT_TRUE(queue->entry(id).has_value());
  }
  EXPECT_FALSE(jobs_rx.try_recv().has_value()) << "the held job was handed on again";
  const auto failures =
      std::ranges::count(logs.events(), "falha ao persistir na fila; processando mesmo assim",
                         &log::testing::CapturedEvent::message);
  EXPECT_EQ(failures, fails ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Flush, TransportFolderFlush, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Fails" : "Succeeds";
                         });

// A job created while no session was open is never pushed; a newer one pushed on the next
// session must not carry the poll's cursor past it.
TEST_F(TransportSession, AJobCreatedWhileNoSessionWasOpenIsPolledAfterANewerPushedOne) {
  settings.poll_interval = 1h;
  build();
  bool between_sessions = false;
  cloud->on_register = [&] {
    if (std::exchange(between_sessions, false)) cloud->add_job(cloud_job("x"), false);
  };
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() && !cloud->socket()->sent.empty(); });
    between_sessions = true;
    cloud->socket()->drop();
    WAIT_FOR([&] { return cloud->sockets.size() == 2 && !cloud->socket()->sent.empty(); });
    cloud->pushable.insert("y");
    cloud->add_job(cloud_job("y"), true);
    WAIT_FOR([&] { return cloud->acked.contains("y"); });
    cloud->socket()->drop();
    WAIT_FOR([&] { return std::ranges::count(intake->received, "x") == 1; });
  });
  EXPECT_EQ(intake->received, (Strings{"y", "x"}));
  EXPECT_EQ(transport->state().job_cursor, "x");
}

using TransportPolling = TransportHarness;

// Each cycle: printers when changed, pending reports until one fails, then the poll, its
// cancellations and its jobs (stored together, then each acknowledged).
TEST_F(TransportPolling, CyclesRunInOrder) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1ms;
  cloud->register_script = {ApiClientError{"rede: x"}};
  cloud->status_fails = {false, true};
  cloud->canceled_next = {"c1", "c2"};
  cloud->jobs = {cloud_job("j1"), cloud_job("j2")};
  intake->outcomes["c1"] = CancelOutcome::Discarded;
  intake->outcomes["c2"] = CancelOutcome::AlreadyPrinting;
  intake->on_receive = [&](const domain::Job& job) { cloud->calls.push_back("receive:" + job.id); };
  build();
  (void)reports->try_send(domain::report::Done{"r1"});
  (void)reports->try_send(domain::report::Canceled{"r2"});
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return std::ranges::count(cloud->calls, "fetch") >= 3; });
    printers.front().state = domain::PrinterState::Offline;  // one field of one printer
    WAIT_FOR([&] { return cloud->printer_reports.size() == 2; });
  });
  const Strings first = {
      "register",      "printers",           "status:done:r1",     "failed:canceled:r2",
      "fetch",         "status:canceled:c1", "receive:j1",         "receive:j2",
      "status:ack:j1", "status:ack:j2",      "status:canceled:r2", "fetch"};
  ASSERT_GE(cloud->calls.size(), first.size());
  EXPECT_EQ(Strings(cloud->calls.begin(), cloud->calls.begin() + std::ssize(first)), first);
  EXPECT_EQ(intake->received, (Strings{"j1", "j2"}));
  EXPECT_EQ(intake->canceled, (Strings{"c1", "c2"}));
  EXPECT_EQ(cloud->fetch_after[0], std::nullopt);
  EXPECT_EQ(cloud->fetch_after[1], "j2");
  EXPECT_EQ(cloud->printer_reports[1], printers);
  EXPECT_EQ(status().state, ConnectionState::Polling);
  EXPECT_EQ(status().last_error, "rede: x");
}

// The service offers a job again only while it is newer than the poll's cursor: the cursor stops
// before the first job not acknowledged, one the intake did not let be acknowledged or whose ack
// failed, so that the next poll offers it again; jobs after it are acknowledged all the same.
TEST_F(TransportPolling, TheCursorStopsBeforeTheFirstJobNotAcknowledged) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1ms;
  cloud->register_script = {ApiClientError{"rede: x"}};
  for (const char* id : {"j1", "j2", "j3", "j4"}) cloud->jobs.push_back(cloud_job(id));
  intake->withheld = {"j2"};
  bool ack_failed = false;
  cloud->fail_status = [&](const domain::JobReport& r) {
    const auto* ack = std::get_if<domain::report::Ack>(&r);
    return ack && ack->job_id == "j4" && !std::exchange(ack_failed, true);
  };
  // The second poll finds j2 storable.
  cloud->on_fetch = [&] {
    if (cloud->fetch_after.size() == 1) intake->withheld.clear();
  };
  run([&]() -> asio::awaitable<void> { WAIT_FOR([&] { return cloud->fetch_after.size() >= 3; }); });
  EXPECT_EQ(cloud->fetch_after[0], std::nullopt);
  EXPECT_EQ(cloud->fetch_after[1], "j1");
  EXPECT_EQ(cloud->fetch_after[2], "j4");
  EXPECT_EQ(intake->received, (Strings{"j1", "j2", "j3", "j4", "j2", "j4"}));
  EXPECT_EQ(cloud->acked, (std::set<std::string>{"j1", "j2", "j3", "j4"}));
}

TEST_F(TransportPolling, FailuresOfAPollCycle) {
  CaptureLogs logs;
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1ms;
  cloud->register_script = {ApiClientError{"rede: x"}};
  cloud->printers_fail = true;
  cloud->fetch_script = {ApiClientError{"API respondeu 401 Unauthorized: ", true}, std::nullopt,
                         ApiClientError{"rede: y", false}};
  cloud->jobs = {cloud_job("j1")};
  cloud->fail_status = [](const domain::JobReport& r) {
    return std::holds_alternative<domain::report::Ack>(r);
  };
  // What each poll left behind, seen when the next one starts.
  std::vector<std::pair<ConnectionState, std::optional<std::string>>> after_fetch;
  cloud->on_fetch = [&] {
    if (!cloud->fetch_after.empty()) after_fetch.emplace_back(status().state, status().last_error);
  };
  run([&]() -> asio::awaitable<void> { WAIT_FOR([&] { return after_fetch.size() >= 3; }); });
  using S = ConnectionState;
  using E = std::optional<std::string>;
  EXPECT_EQ(after_fetch[0], std::pair(S::Unauthorized, E("API respondeu 401 Unauthorized: ")));
  EXPECT_EQ(after_fetch[1], std::pair(S::Polling, E("API respondeu 401 Unauthorized: ")));
  EXPECT_EQ(after_fetch[2], std::pair(S::Offline, E("rede: y")));
  // A failed ack still hands the job on.
  EXPECT_EQ(intake->received.front(), "j1");
  EXPECT_NE(logs.find(Level::debug, "ack por HTTP falhou"), nullptr);
  EXPECT_NE(logs.find(Level::debug, "impressoras por HTTP falharam; tento no próximo ciclo"),
            nullptr);
  EXPECT_NE(logs.find(Level::debug, "polling falhou"), nullptr);
  // The printers are tried again every cycle until they go through.
  EXPECT_GE(std::ranges::count(cloud->calls, "printers"), 4);
}

TEST_F(TransportPolling, AFailedCanceledReportIsSentInALaterCycle) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1ms;
  cloud->register_script = {ApiClientError{"rede: x"}};
  cloud->canceled_next = {"c1"};
  cloud->status_fails = {true};
  intake->outcomes["c1"] = CancelOutcome::Discarded;
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->final_reports.contains("c1"); });
  });
  // The next cycle sends it with the pending reports, before its poll.
  const Strings expected = {"register",           "printers",           "fetch",
                            "failed:canceled:c1", "status:canceled:c1", "fetch"};
  ASSERT_GE(cloud->calls.size(), expected.size());
  EXPECT_EQ(Strings(cloud->calls.begin(), cloud->calls.begin() + 6), expected);
  EXPECT_EQ(intake->canceled, Strings{"c1"});
}

// A report under way when the shutdown comes runs to its end: cut off, it would stay pending
// although the service may have taken it, and be sent a second time by the next run.
TEST_F(TransportPolling, AShutdownLetsAReportUnderWayFinish) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  settings.poll_interval = 1ms;
  cloud->register_script = {ApiClientError{"rede: x"}};
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return std::ranges::count(cloud->calls, "fetch") == 1; });
    cloud->hold_next_status = token;  // released by the shutdown at the end of the body
    (void)reports->try_send(domain::report::Done{"r1"});
    WAIT_FOR([&] { return !cloud->hold_next_status; });
  });
  EXPECT_EQ(cloud->final_reports["r1"], 1);
  EXPECT_EQ(intake->delivered_reports, Strings{"done:r1"});
  EXPECT_EQ(std::ranges::count_if(cloud->calls,
                                  [](const std::string& c) { return c.starts_with("abandoned"); }),
            0);
}

TEST_F(TransportPolling, AReconnectRequestEndsThePhase) {
  settings.backoff_initial = settings.backoff_maximum = 1h;
  cloud->register_script = {ApiClientError{"rede: x"}, ApiClientError{"rede: x"}};
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return std::ranges::count(cloud->calls, "fetch") == 1; });
    control->request_reconnect();
    WAIT_FOR([&] { return std::ranges::count(cloud->calls, "register") == 2; });
  });
  // One cycle at the start of each phase; the shutdown ends the second phase without another.
  EXPECT_EQ(cloud->calls, (Strings{"register", "printers", "fetch", "register", "fetch"}));
}

TEST_F(TransportPolling, PrintersAreReportedAgainAfterASession) {
  cloud->register_script = {ApiClientError{"rede: x"}};
  run([&]() -> asio::awaitable<void> {
    WAIT_FOR([&] { return cloud->socket() != nullptr; });
    cloud->socket()->drop();
    WAIT_FOR([&] { return cloud->printer_reports.size() == 2; });
  });
  EXPECT_EQ(cloud->printer_reports[0], cloud->printer_reports[1]);
}

// Jobs flow while the socket drops at random moments, reports and pings fail now and then and
// pongs come late or never: each job is handed on exactly once and its final report reaches the
// service (again when unproven, never with another outcome).
TEST_F(TransportSession, NoJobOrReportIsLost) {
  settings.poll_interval = 1ms;
  settings.backoff_maximum = 4ms;
  // The proof's limit: a socket whose pongs never come is given up after it.
  settings.heartbeat_interval = 20ms;
  std::mt19937 rng(20261216);
  std::set<FakeSocket*> late;  // pongs come when the test lets them
  cloud->on_connect = [&](FakeSocket& socket) {
    switch (rng() % 4) {
      case 0:
        socket.answer_pings = false;  // never
        break;
      case 1:
        socket.answer_pings = false;
        late.insert(&socket);
        break;
      default:
        break;
    }
  };
  cloud->poll_batch = 7;
  cloud->fail_status = [&](const domain::JobReport& r) {
    return !std::holds_alternative<domain::report::Ack>(r) && rng() % 5 == 0;
  };
  build();
  std::map<std::string, int> handed;
  // Like the real intake, a job it already took is ignored: a job whose ack failed is offered
  // again after it was stored.
  std::map<std::string, domain::JobReport> outcome;
  intake->on_receive = [&](const domain::Job& job) {
    if (++handed[job.id] > 1) return;
    outcome.emplace(job.id, rng() % 4 == 0 ? domain::JobReport(domain::report::Failed{
                                                 job.id, {domain::ErrorCode::Timeout, "t"}, false})
                                           : domain::JobReport(domain::report::Done{job.id}));
    (void)reports->try_send(outcome.at(job.id));
  };
  constexpr int kJobs = 200;
  run([&]() -> asio::awaitable<void> {
    for (int k = 0; k < kJobs; ++k) {
      const std::string id = "job-" + std::to_string(k);
      const bool push = rng() % 3 != 0;
      if (push) cloud->pushable.insert(id);
      cloud->add_job(cloud_job(id), push);
      auto socket = cloud->socket();
      if (socket && late.contains(socket.get()) && rng() % 2 == 0) socket->answer();
      switch (rng() % 8) {
        case 0:
          if (socket) socket->drop();
          break;
        case 1:
          if (socket) socket->fail_from = socket->sent.size() + rng() % 3;
          break;
        default:
          break;
      }
      if (k % 10 == 9) {
        // Jobs that are only pollable arrive once the socket is down.
        while (handed.size() < static_cast<std::size_t>(k + 1)) {
          if (auto live = cloud->socket(); live && !live->closed) live->drop();
          const auto polls = cloud->fetch_after.size();
          const auto sockets = cloud->sockets.size();
          WAIT_FOR([&] {
            return handed.size() == static_cast<std::size_t>(k + 1) ||
                   cloud->fetch_after.size() > polls || cloud->sockets.size() > sockets;
          });
        }
      }
    }
    WAIT_FOR([&] {
      return std::ranges::all_of(
          cloud->jobs, [&](const domain::Job& j) { return cloud->final_reports.contains(j.id); });
    });
  });
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, texts] : cloud->final_texts) {
    EXPECT_EQ(texts, std::set<std::string>{report_text(outcome.at(id))}) << id;
  }
  int repeated = 0;
  for (const auto& [id, count] : cloud->final_reports) repeated += count > 1 ? 1 : 0;
  EXPECT_GT(repeated, 0) << "no unproven report was sent again";
  EXPECT_GT(cloud->sockets.size(), 5u);
}

}  // namespace
}  // namespace ovra::application::testing
