/*
 * Tests log_filter, which turns directive text into a decision per level and target. Also tests
 * Filter::parse, the process-wide facade and CaptureLogs. The facade tests register a Collector
 * sink through a fixture; its teardown removes the sink and resets the level to "info", so a
 * filter one test sets does not leak into the next. Events are flattened to "LEVEL target: message
 * name=value" lines for comparison. CaptureLogs tests check that a capture sees events at any
 * level under its own filter and stops when its scope ends.
 */
#include "ovra/runtime/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::log {
namespace {

// One row: the filter text, the event's level and target, and whether the built filter should let
// it through.
struct FilterCase {
  std::string_view text;
  Level level;
  std::string_view target;
  bool enabled;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

// Builds a fresh filter from each row's text, so rows share no state; the message names the row
// that failed.
TEST_P(FilterTest, DecidesPerLevelAndTarget) {
  const auto& c = GetParam();
  EXPECT_EQ(log_filter(c.text).enabled(c.level, c.target), c.enabled)
      << "filter \"" << c.text << "\", level " << level_name(c.level) << ", target " << c.target;
}

// Two targets under different top-level prefixes, so a directive for ovra_application matches
// kWorker but never kQueue.
constexpr std::string_view kQueue = "ovra_infrastructure::queue";
constexpr std::string_view kWorker = "ovra_application::worker";

// Traced from the rows: "warn,ovra_application=debug" at debug for "ovra_applications" is expected
// false, because a prefix that is not followed by "::" is no match and the default warn applies.
// For "ovra_application::worker=error,ovra_application=trace", warn on kWorker meets the longer
// target at error, so it is expected false.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        FilterCase{"info", Level::info, kQueue, true},
        FilterCase{"info", Level::debug, kQueue, false},
        FilterCase{"debug", Level::debug, kWorker, true},
        FilterCase{"debug", Level::trace, kWorker, false},
        FilterCase{"trace", Level::trace, kWorker, true},
        FilterCase{"error", Level::warn, kQueue, false},
        FilterCase{"error", Level::error, kQueue, true},
        FilterCase{"off", Level::error, kQueue, false},
        FilterCase{" WARN ", Level::warn, kQueue, true},
        // One target at debug, every other at warn.
        FilterCase{"warn,ovra_application=debug", Level::debug, kWorker, true},
        FilterCase{"warn,ovra_application=debug", Level::debug, "ovra_application", true},
        FilterCase{"warn,ovra_application=debug", Level::debug, kQueue, false},
        FilterCase{"warn,ovra_application=debug", Level::warn, kQueue, true},
        FilterCase{"warn,ovra_application=debug", Level::debug, "ovra_applications", false},
        // The longest matching target wins, whatever the order.
        FilterCase{"ovra_application::worker=error,ovra_application=trace", Level::warn, kWorker,
                   false},
        FilterCase{"ovra_application=trace,ovra_application::worker=error", Level::trace,
                   "ovra_application::control", true},
        FilterCase{"info,ovra_infrastructure=off", Level::error, kQueue, false},
        // Only target directives: other targets are off.
        FilterCase{"ovra_application=info", Level::error, kQueue, false},
        // Empty entries are skipped.
        FilterCase{"debug,", Level::debug, kQueue, true},
        // Not a directive list: the "info" filter.
        FilterCase{"verbose", Level::info, kQueue, true},
        FilterCase{"verbose", Level::debug, kQueue, false},
        FilterCase{"", Level::info, kQueue, true},
        FilterCase{"trace,bogus", Level::debug, kQueue, false},
        FilterCase{"ovra_application=loud", Level::info, kWorker, true},
        FilterCase{"ovra_application=loud", Level::debug, kWorker, false},
        FilterCase{"=debug", Level::debug, kWorker, false},
        FilterCase{"ovra application=debug", Level::debug, "ovra application", false},
        FilterCase{"warning", Level::info, kQueue, true}));

// Filter::parse gives nothing for text that log_filter replaces with its info fallback. max_level
// is the most verbose level any directive allows: debug from the target directive even though the
// default is warn. For "off" it is none.
TEST(FilterParseTest, RejectsWhatLogFilterReplaces) {
  EXPECT_FALSE(Filter::parse("verbose"));
  EXPECT_FALSE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse(" , "));
  ASSERT_TRUE(Filter::parse("warn,ovra_application=debug"));
  EXPECT_EQ(Filter::parse("warn,ovra_application=debug")->max_level(), Level::debug);
  EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
}

// A sink that follows the process-wide filter; restores the filter it found.
class FacadeTest : public ::testing::Test {
 protected:
  // record can run on several logging threads at once, so lines is guarded by mutex. take swaps
  // the list out, so each call returns only what arrived since the previous call.
  struct Collector final : Sink {
    void record(const Event& event) override {
      std::lock_guard lock(mutex);
      std::string line = std::string(level_name(event.level)) + " " + std::string(event.target) +
                         ": " + std::string(event.message);
      for (const auto& f : event.fields) line += " " + std::string(f.name) + "=" + f.value;
      lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
      std::lock_guard lock(mutex);
      return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  // collector_ is declared before id_, so it is already built when add_sink receives it here.
  FacadeTest() : id_(add_sink(collector_)) {}
  // The sink is removed and the level is restored to "info", so a filter set by one test does not
  // reach the next.
  ~FacadeTest() override {
    remove_sink(id_);
    set_level("info");
  }

  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
  SinkId id_;
};

TEST_F(FacadeTest, DeliversTargetMessageAndFields) {
  const std::string job = "j-42";
  // The expected lines show the formatting: a string field as is, 3 as "3", false as "false" and
  // 0.5 as "0.5". The debug event falls below the default info filter and is dropped.
  warn(kQueue, "falha ao remover da fila", {{"job", job}, {"error", "disco cheio"}});
  info(kWorker, "pronto", {{"copies", 3}, {"paused", false}, {"ratio", 0.5}});
  debug(kWorker, "não passa no filtro");
  EXPECT_EQ(
      collector_->take(),
      (std::vector<std::string>{
          "WARN ovra_infrastructure::queue: falha ao remover da fila job=j-42 error=disco cheio",
          "INFO ovra_application::worker: pronto copies=3 paused=false ratio=0.5"}));
}

TEST_F(FacadeTest, SetLevelTakesEffectFromTheNextEvent) {
  // Under the default info filter, debug is off and this event is dropped.
  debug(kWorker, "antes");
  EXPECT_FALSE(enabled(Level::debug, kWorker));
  set_level("warn,ovra_application=debug");
  EXPECT_TRUE(enabled(Level::debug, kWorker));
  EXPECT_FALSE(enabled(Level::info, kQueue));
  debug(kWorker, "depois");
  info(kQueue, "calado");
  set_level("nonsense");  // falls back to info
  info(kQueue, "de volta");
  debug(kWorker, "calado de novo");
  EXPECT_EQ(collector_->take(),
            (std::vector<std::string>{"DEBUG ovra_application::worker: depois",
                                      "INFO ovra_infrastructure::queue: de volta"}));
}

TEST_F(FacadeTest, RemovedSinkReceivesNothingOnceRemoveReturns) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> loggers;
  // Four threads log without pause, so remove_sink runs while record calls are in flight.
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) info(kQueue, "ruído", {{"n", 1}});
    });
  }
  while (collector_->take().empty()) std::this_thread::yield();
  remove_sink(id_);
  // Drain what arrived before removal; any line collected after this point would be a delivery
  // after remove_sink returned.
  collector_->take();
  for (int i = 0; i < 1000; ++i) info(kQueue, "depois da remoção");
  stop = true;
  // Clearing the vector joins the jthreads, so every logger has stopped before the final check.
  loggers.clear();
  EXPECT_TRUE(collector_->take().empty());
}

TEST(FacadeNoSinkTest, DropsEverythingWithoutSinks) {
  // With no sink registered, enabled is expected false even at error, whatever the filter.
  EXPECT_FALSE(enabled(Level::error, kQueue));
  error(kQueue, "ninguém ouve");  // must simply return
}

TEST(CaptureLogsTest, CollectsEveryLevelWhateverTheProcessFilter) {
  set_level("error");
  // The capture sees the trace event even though the process filter is "error";
  // count(Level::trace) confirms it below.
  testing::CaptureLogs logs;
  trace(kWorker, "detalhe");
  warn(kQueue, "falha ao remover da fila", {{"job", "j1"}, {"error", "negado"}});
  // Restored before the ASSERTs, since a failing ASSERT returns early and would otherwise leave
  // the process at "error".
  set_level("info");

  const auto* event = logs.find(Level::warn, "falha ao remover da fila");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->target, kQueue);
  EXPECT_EQ(event->field("job"), "j1");
  EXPECT_EQ(event->field("error"), "negado");
  EXPECT_EQ(event->field("missing"), std::nullopt);
  EXPECT_EQ(logs.count(Level::trace), 1u);
  EXPECT_EQ(logs.find(Level::info, "falha ao remover da fila"), nullptr);
  logs.clear();
  EXPECT_TRUE(logs.events().empty());
}

TEST(CaptureLogsTest, OwnFilterAndScope) {
  {
    // Under this capture's own "warn" filter, the info event is dropped and only the error is
    // kept.
    testing::CaptureLogs logs("warn");
    info(kQueue, "informativo");
    error(kQueue, "grave");
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message, "grave");
  }
  EXPECT_FALSE(enabled(Level::error, kQueue));  // the capture left with its scope
}

}  // namespace
}  // namespace ovra::log
