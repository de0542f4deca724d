// The built ovra-agent stopped while a slow printer takes a label: the print runs to its end,
// its outcome is saved before the process ends, and the next run reports it. The label reaches
// the printer once and the service hears of it once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "agent_env.hpp"
#include "built.hpp"
#include "child_process.hpp"
#include "counting_printer.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"

namespace ovra::testing {
namespace {

using infrastructure::testing::TempDir;

class StopMidPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(built(agent_binary()));
    isolate_environment(dir.path());
    put_file(config, station_config(cloud, dir.path(), "Balcão", {{"Zebra", printer.port()}}));
  }

  std::string out() const { return slurp(dir.path() / "agent.out"); }
  std::unique_ptr<ChildProcess> start() const {
    return std::make_unique<ChildProcess>(
        agent_binary(), std::vector<std::string>{"run", "--config", config.string()},
        dir.path() / "agent.out", dir.path() / "agent.err");
  }
  // Sends `id` and returns once the printer holds its connection open.
  void send_held(const std::string& id, const std::string& label) {
    ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit)) << out();
    printer.hold();
    cloud.push_job(cloud_job(cloud, id, "Zebra", label));
    ASSERT_TRUE(printer.wait([](const auto&, std::size_t open) { return open > 0; }, kLimit));
  }
  bool says(std::string_view line) const {
    return wait_for_folder(
        dir.path(), [&] { return out().find(line) != std::string::npos; }, kLimit);
  }

  TempDir dir;
  TestCloud cloud;
  CountingPrinter printer;
  std::filesystem::path config = dir.path() / "config.toml";
  std::filesystem::path data = dir.path() / "data";
};

TEST_F(StopMidPrint, SigtermWaitsForThePrintAndTheJobIsPrintedAndReportedOnce) {
  auto agent = start();
  const std::string label = slow_label();
  send_held("lento", label);

  agent->signal(SIGTERM);
  // Past its pass's 10 s join the print is still held: the process waits for it.
  ASSERT_TRUE(says("aguardando a impressão em andamento terminar")) << out();
  EXPECT_FALSE(agent->wait_exit(std::chrono::milliseconds(0)).has_value())
      << "ended with the print under way";
  printer.release();
  ASSERT_EQ(agent->wait_exit(kLimit), 0) << slurp(dir.path() / "agent.err");
  ASSERT_TRUE(printer.settle(kLimit));
  const auto saved = infrastructure::FileQueueStore(data / "queue").get("lento");
  ASSERT_TRUE(saved && *saved && (*saved)->outcome) << "printed, but no outcome on disk";

  agent = start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count("lento") >= 1; }, kLimit)) << out();
  ASSERT_TRUE(wait_for_folder(
      data / "queue", [&] { return infrastructure::queue_pending_count(data / "queue") == 0; },
      kLimit));
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(kLimit), 0);

  const auto printed = printer.printed();
  ASSERT_EQ(printed.size(), 1u) << "the label went out again";
  EXPECT_TRUE(printed[0] == label) << "the label arrived cut or changed";
  EXPECT_EQ(cloud.report_count("lento"), 1u);
  EXPECT_EQ(cloud.reports("lento").back(), "done");
  const auto history = infrastructure::read_history(data / "history.jsonl");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->at(0).outcome, domain::HistoryOutcome::Done);
}

// A second SIGTERM while the stop waits for a print: the process ends at once, the job's
// outcome never saved stays pending, and the next start prints and reports it: never lost.
TEST_F(StopMidPrint, ASecondSigtermEndsTheWaitAndTheJobIsReplayedAtTheNextStart) {
  auto agent = start();
  const std::string label = slow_label();
  send_held("lento", label);

  agent->signal(SIGTERM);
  ASSERT_TRUE(says("aguardando a impressão em andamento terminar")) << out();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(kLimit), 0) << slurp(dir.path() / "agent.err");
  EXPECT_NE(out().find("segundo pedido de parada"), std::string::npos) << out();
  const auto left = infrastructure::FileQueueStore(data / "queue").get("lento");
  ASSERT_TRUE(left && *left && !(*left)->outcome) << "the unfinished job left the queue";
  EXPECT_EQ(cloud.report_count("lento"), 0u);

  printer.release();
  agent = start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count("lento") >= 1; }, kLimit)) << out();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(kLimit), 0);

  EXPECT_EQ(cloud.reports("lento").back(), "done");
  ASSERT_TRUE(printer.settle(kLimit));
  const auto printed = printer.printed();
  ASSERT_FALSE(printed.empty());
  EXPECT_TRUE(printed.back() == label) << "the replayed label arrived cut or changed";
  const auto history = infrastructure::read_history(data / "history.jsonl");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->at(0).outcome, domain::HistoryOutcome::Done);
}

}  // namespace
}  // namespace ovra::testing
