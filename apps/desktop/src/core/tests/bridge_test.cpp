/*
 * These tests run the bridge coroutine against a fake agent listening on a socket in a temporary
 * directory. A fake clock records each sleep the bridge asks for and wakes it only when advanced.
 * A recording shell logs emits, notices, tooltips and tray images as plain strings. The fixture
 * wires one DesktopApp onto a one-thread runtime, so the bridge runs on another thread; each test
 * therefore waits for a count in the shell log or the agent's request log before asserting.
 * snapshot() reads the picture the bridge keeps of the agent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovra/desktop/app.hpp"
#include "ovra/desktop/testing/fake_agent.hpp"
#include "ovra/desktop/testing/fake_clock.hpp"
#include "ovra/desktop/testing/recording_shell.hpp"
#include "ovra/ipc_client/testing/fake_server.hpp"
#include "ovra/ipc_client/testing/spawn.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::desktop {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::FakeAgent;
using testing::FakeClock;
using testing::RecordingShell;

// Status reply the fake agent gives; snapshots are compared against it whole.
const json kStatus = {{"connection", {{"state", "online"}, {"current_job", nullptr}}},
                      {"paused", false},
                      {"queue_len", 0},
                      {"station_name", "Loja"}};
const json kPrinters = {{"printers", {{{"system_name", "A"}, {"state", "idle"}}}}};
// Link error expected when nothing listens at the socket path; it is compared verbatim with the
// emits and with the snapshot's error.
const char* kNoAgent = "interface local: Arquivo ou diretório inexistente (os error 2)";

// nlohmann::json objects keep their keys sorted, so "error" precedes "linked"; the prefix waits on
// `emit agent:link {"error"` rely on that order.
std::string link_down(const std::string& error) {
  return "emit agent:link " + json{{"linked", false}, {"error", error}}.dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  // Every app field is set before rt_.start(), so nothing runs on the executor against a
  // half-wired app; the one recording shell fills all four shell roles.
  BridgeTest() {
    app_.executor = rt_.executor();
    app_.clock = clock_;
    app_.bridge = std::make_shared<Bridge>(path_);
    app_.notifier = std::make_shared<Notifier>(clock_);
    app_.tray_cache = std::make_shared<TrayCache>();
    app_.frontend = shell_;
    app_.notifications = shell_;
    app_.tray = shell_;
    app_.windows = shell_;
    rt_.start();
  }
  // The agent exists only if start_agent ran, hence the null check.
  ~BridgeTest() override {
    rt_.shutdown();
    if (agent_) agent_->stop();
  }

  // The first call builds the agent and its two canned replies; later calls restart that same
  // agent instead of building a new one.
  void start_agent() {
    if (!agent_) {
      agent_ = std::make_unique<FakeAgent>(path_);
      agent_->set_result("status", kStatus);
      agent_->set_result("printers.list", kPrinters);
    } else {
      agent_->start();
    }
  }
  // Returns at once; the bridge keeps running on the runtime's thread until shutdown.
  void start_bridge() { runtime::spawn(rt_.executor(), run_bridge(app_), "bridge"); }
  Snapshot snapshot() const { return app_.bridge->snapshot(); }

  ipc_client::testing::TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before path_ asks it for a file name.
  const std::string path_ = dir_.file("agent.sock");
  std::unique_ptr<FakeAgent> agent_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  // One worker thread; rt_ is declared after clock_ and shell_, so it is destroyed before them.
  runtime::Runtime rt_{1};
  DesktopApp app_;
};

// Each failed connect emits a link-down and then sleeps; the loop waits for the k-th emit and the
// k-th sleep, then advances exactly that sleep so the next attempt runs. The delays double from 1
// s and stop at 10 s.
TEST_F(BridgeTest, NoAgentRetriesWithGrowingDelaysAndNoNotice) {
  start_bridge();
  for (std::size_t k = 1; k <= 7; ++k) {
    ASSERT_TRUE(shell_->wait_count("emit agent:link", k));
    ASSERT_TRUE(clock_->wait_sleeps(k));
    clock_->advance(clock_->sleeps().back());
  }
  // The bridge may already be in its eighth wait: compare the seven advanced.
  const auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 7u);
  EXPECT_EQ(std::vector<FakeClock::duration>(sleeps.begin(), sleeps.begin() + 7),
            (std::vector<FakeClock::duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                              seconds(10), seconds(10), seconds(10)}));
  // The eighth emit shows that the attempt after the seventh wait also ran.
  ASSERT_TRUE(shell_->wait_count("emit agent:link", 8));
  for (const auto& e : shell_->entries("emit")) EXPECT_EQ(e, link_down(kNoAgent));
  // The link was never up, so losing it is not announced.
  EXPECT_TRUE(shell_->entries("notify").empty());
  const Snapshot s = snapshot();
  EXPECT_FALSE(s.linked);
  EXPECT_EQ(s.error, kNoAgent);
  EXPECT_FALSE(s.status);
  EXPECT_EQ(shell_->entries("tooltip").back(), "tooltip Ovra · Serviço parado");
  EXPECT_EQ(shell_->entries("image").back(), "image error-16-dark");
}

// An event published before the bridge subscribes still reaches it and is forwarded as the second
// emit.
TEST_F(BridgeTest, LinkReadsTheAgentAndForwardsEveryEvent) {
  start_agent();
  agent_->events_before_subscribe({{"job.received", json{{"job_id", "j1"}}}});
  start_bridge();
  ASSERT_TRUE(agent_->wait_requests(5));  // the opening four and the status after job.received
  ASSERT_TRUE(shell_->wait_count("emit", 2));
  const json version = {{"version", "0.3.15"}, {"os", "linux"}, {"can_mutate", true}};
  EXPECT_EQ(shell_->entries("emit"),
            (std::vector<std::string>{
                "emit agent:link " + json{{"linked", true}, {"version", version}}.dump(),
                R"(emit agent:event {"data":{"job_id":"j1"},"event":"job.received"})"}));
  Snapshot s = snapshot();
  EXPECT_TRUE(s.linked);
  EXPECT_TRUE(s.can_mutate);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.status, kStatus);
  EXPECT_EQ(s.printers,
            std::vector<json>(kPrinters["printers"].begin(), kPrinters["printers"].end()));
  EXPECT_EQ(shell_->entries("tooltip").back(), "tooltip Ovra · Tudo certo");
  EXPECT_TRUE(shell_->entries("notify").empty());  // the first link of the program is no recovery

  // A status change is read again; a printer change is taken from the event itself.
  json paused = kStatus;
  paused["paused"] = true;
  agent_->set_result("status", paused);
  // pause.changed triggers a sixth request, a status read, and the tooltip follows the paused flag
  // in that fresh reply.
  agent_->publish("pause.changed", json{{"paused", true}});
  ASSERT_TRUE(agent_->wait_requests(6));
  ASSERT_TRUE(shell_->wait_count("tooltip Ovra · Pausado", 1));
  // This event carries the list itself, so no request follows; A going from idle to error raises a
  // notice and renames the tooltip.
  agent_->publish("printers.changed",
                  json{{"printers", {{{"system_name", "A"}, {"state", "error"}}}}});
  ASSERT_TRUE(shell_->wait_count("notify", 1));
  EXPECT_EQ(shell_->entries("notify").back(),
            "notify A com erro | Confira cabo, papel e energia, depois imprima um teste.");
  ASSERT_TRUE(shell_->wait_count("tooltip Ovra · A com erro", 1));
  // The first event has no list; job.done alone causes the seventh request.
  agent_->publish("printers.changed", json{{"count", 0}});
  agent_->publish("job.done", json{{"job_id", "j1"}});
  ASSERT_TRUE(agent_->wait_requests(7));
  agent_->publish("events.lagged", json{{"missed", 3}});
  ASSERT_TRUE(agent_->wait_requests(8));
  // Unknown events send no request, so the test waits on the forwarded emit instead.
  agent_->publish("something.new", json{{"x", 1}});
  ASSERT_TRUE(shell_->wait_count("emit agent:event {\"data\":{\"x\":1}", 1));
  agent_->publish("update.changed", json{{"staged", false}});
  ASSERT_TRUE(agent_->wait_requests(9));

  EXPECT_EQ(agent_->methods(),
            (std::vector<std::string>{"version", "status", "printers.list", "events.subscribe",
                                      "status", "status", "status", "status", "status"}));
  // Eight forwarded events: job.received, pause.changed, two printers.changed, job.done,
  // events.lagged, something.new and update.changed.
  EXPECT_EQ(shell_->entries("emit agent:event").size(), 8u);
  s = snapshot();
  EXPECT_TRUE(s.printers.empty());  // the change without a list emptied it; job.done kept that
  EXPECT_EQ(s.status, paused);
}

TEST_F(BridgeTest, AgentStopsAndComesBack) {
  start_agent();
  start_bridge();
  ASSERT_TRUE(agent_->wait_subscriptions(1));
  ASSERT_TRUE(shell_->wait_count("emit agent:link {\"linked\":true", 1));

  // Losing a link that was up gives a different error text from the no-agent case, and it shows
  // the service notice.
  agent_->stop();
  ASSERT_TRUE(shell_->wait_count("emit agent:link {\"error\"", 1));
  EXPECT_EQ(shell_->entries("emit").back(), link_down("conexão encerrada pelo agente"));
  ASSERT_TRUE(shell_->wait_count("notify", 1));
  EXPECT_EQ(shell_->entries("notify"),
            std::vector<std::string>{"notify Serviço Ovra parado | As etiquetas não saem até o "
                                     "serviço OvraAgent voltar."});
  Snapshot s = snapshot();
  EXPECT_FALSE(s.linked);
  EXPECT_EQ(s.error, "conexão encerrada pelo agente");
  EXPECT_EQ(s.status, kStatus);  // the last picture stays
  EXPECT_EQ(s.printers.size(), 1u);
  EXPECT_EQ(shell_->entries("tooltip").back(), "tooltip Ovra · Serviço parado");

  // The first retry waits 1 s; with the agent still down, the error turns into kNoAgent and the
  // next wait is 2 s.
  ASSERT_TRUE(clock_->wait_sleeps(1));
  clock_->advance(seconds(1));
  ASSERT_TRUE(shell_->wait_count("emit agent:link {\"error\"", 2));
  EXPECT_EQ(shell_->entries("emit").back(), link_down(kNoAgent));
  ASSERT_TRUE(clock_->wait_sleeps(2));

  // The agent restarts before the 2 s wait ends, so the third attempt links; the earlier loss
  // makes this link a recovery notice.
  start_agent();
  clock_->advance(seconds(2));
  ASSERT_TRUE(shell_->wait_count("emit agent:link {\"linked\":true", 2));
  ASSERT_TRUE(shell_->wait_count("notify", 2));
  EXPECT_EQ(shell_->entries("notify").back(),
            "notify Conexão de volta | O serviço Ovra respondeu de novo.");

  // A link that had been up starts the back-off afresh; the second loss within 600 s is quiet.
  agent_->stop();
  ASSERT_TRUE(clock_->wait_sleeps(3));
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<FakeClock::duration>{seconds(1), seconds(2), seconds(1)}));
  EXPECT_EQ(shell_->entries("notify").size(), 2u);
}

// A status read that fails ends the link; the error reads "code: message".
TEST_F(BridgeTest, ErrorReplyToAStatusReadEndsTheLink) {
  start_agent();
  start_bridge();
  ASSERT_TRUE(agent_->wait_subscriptions(1));
  agent_->set_error("status", "io", "disco cheio");
  // job.done forces the status read that now fails.
  agent_->publish("job.done", json{{"job_id", "j"}});
  ASSERT_TRUE(shell_->wait_count("emit agent:link {\"error\"", 1));
  EXPECT_EQ(shell_->entries("emit").back(), link_down("io: disco cheio"));
  EXPECT_EQ(snapshot().error, "io: disco cheio");
}

TEST_F(BridgeTest, OneShotCallsUseConnectionsOfTheirOwn) {
  // bridge_call needs no running bridge; with no agent at the path it fails with code
  // "unavailable".
  auto stopped = ipc_client::testing::start(rt_.executor(), bridge_call(path_, "status", nullptr));
  const auto down = ipc_client::testing::get(stopped);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "unavailable");
  EXPECT_THAT(down.error().message, ::testing::StartsWith("interface local: "));

  start_agent();
  agent_->set_error("pause", "forbidden", "sem direito");
  auto first = ipc_client::testing::start(rt_.executor(), bridge_call(path_, "status", nullptr));
  // Two calls are in flight at once, each on its own connection; a remote error comes back as
  // std::unexpected holding code and message.
  auto second =
      ipc_client::testing::start(rt_.executor(), bridge_call(path_, "pause", json::object()));
  EXPECT_EQ(ipc_client::testing::get(first), kStatus);
  EXPECT_EQ(ipc_client::testing::get(second),
            (std::unexpected(RemoteError{"forbidden", "sem direito"})));
  EXPECT_EQ(snapshot(), Snapshot{});  // nothing of the bridge's picture changes
}

}  // namespace
}  // namespace ovra::desktop
