/*
 * Checks apply_update, which stops the service, moves the staged program over the target while
 * keeping the old one as a backup, and starts the service. It then looks for a health mark
 * carrying the new version until a deadline, rolling back when a step fails and blocking the
 * version once the new program has been swapped in. Bench builds a station in a temporary folder,
 * with hooks whose clock moves only when the code sleeps, so deadlines pass instantly. FakeService
 * records each stop and start and fails them on demand. Tests drive apply() and compare the
 * target's contents, the order of service calls, the blocked versions and the logged events.
 */
#include <gtest/gtest.h>

#include <map>

#include "ovra/infrastructure/update/apply.hpp"
#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

using log::Level;
using log::testing::CaptureLogs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records the calls; each operation answers from its script, then succeeds.
class FakeService final : public ServiceControl {
 public:
  // Both operations go through answer, which records the call before deciding its result.
  std::expected<void, ServiceControlError> stop() override { return answer("stop", stops_); }
  std::expected<void, ServiceControlError> start() override {
    // on_start runs before the answer, even for a start that then fails, so a test can write the
    // health mark the way a started program would.
    if (on_start) on_start();
    return answer("start", starts_);
  }
  // Texts queue per operation and are used one per call, in the order given.
  void fail_next(const std::string& op, std::string text) {
    (op == "stop" ? stops_ : starts_).push_back(std::move(text));
  }
  std::vector<std::string> calls;
  std::function<void()> on_start;
  // Failures by the call's place among all calls (0: the first), ahead of the scripts.
  std::map<std::size_t, std::string> fail_calls;

 private:
  std::expected<void, ServiceControlError> answer(std::string op, std::vector<std::string>& fails) {
    calls.push_back(op);
    // calls.size() - 1 is the index of the call just recorded, so fail_calls {1: "x"} fails the
    // second call whatever the scripts hold.
    if (auto at = fail_calls.find(calls.size() - 1); at != fail_calls.end()) {
      return std::unexpected(ServiceControlError{at->second});
    }
    if (fails.empty()) return {};
    std::string text = fails.front();
    fails.erase(fails.begin());
    return std::unexpected(ServiceControlError{std::move(text)});
  }
  std::vector<std::string> stops_;
  std::vector<std::string> starts_;
};

// A station: the old program at the target, the new one staged, a fake service and a clock that
// moves only when the helper sleeps.
struct Bench {
  Bench() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "data" / "updates");
    write_file(target(), "old program", true);
    write_file(staged(), "new program");
    hooks_.now = [this] { return now_; };
    // Sleeping only advances the fake clock and counts, then runs on_sleep so a test can act
    // during a chosen sleep. No real time passes.
    hooks_.sleep = [this](milliseconds span) {
      now_ += span;
      ++sleeps_;
      if (on_sleep) on_sleep();
    };
  }
  std::filesystem::path target() const { return dir_ / "bin" / "ovra-agent"; }
  std::filesystem::path backup() const { return dir_ / "bin" / "ovra-agent.old"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path staged() const { return data() / "updates" / "ovra-agent-0.4.0"; }
  // The aggregate's fields in order: staged program, target, data folder, version.
  ApplyArgs args() const { return ApplyArgs{staged(), target(), data(), "0.4.0"}; }
  void mark(const std::string& version) {
    ASSERT_TRUE(write_health(data(), Health{version, "2026-01-01T00:00:00Z"}));
  }
  // Each run uses the bench's own fake service and hooks, so their records accumulate across runs
  // on one bench.
  ApplyOutcome apply() { return apply_update(args(), service_, hooks_); }

  TempDir dir_;
  FakeService service_;
  ApplyHooks hooks_;
  Clock::time_point now_{};
  int sleeps_ = 0;
  std::function<void()> on_sleep;
};

// Fixture tests use the inherited station. Tests that need a fresh station per case build their
// own Bench.
class UpdateApplyBody : public ::testing::Test, protected Bench {};

TEST_F(UpdateApplyBody, AMatchingMarkAppliesAndTheOldProgramIsKept) {
  // A mark already naming the new version must be removed before the swap, or it would count as
  // the new program registering.
  mark("0.4.0");  // left by an earlier attempt: removed before the swap
  service_.on_start = [this] { mark("0.4.0"); };
  CaptureLogs logs;
  EXPECT_EQ(apply(), ApplyOutcome{});
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(read_file(target()), "new program");
  EXPECT_EQ(read_file(backup()), "old program");
  EXPECT_EQ(testing::mode_of(target()), 0755u);
  EXPECT_EQ(testing::mode_of(backup()), 0755u);
  // on_start has written the mark by the time of the first look, so it is found without sleeping.
  EXPECT_EQ(sleeps_, 0);  // the first look comes right after the start
  EXPECT_EQ(testing::names_in(dir_ / "bin"),
            (std::vector<std::string>{"ovra-agent", "ovra-agent.old"}));
  const auto* applied = logs.find(Level::info, "atualização aplicada");
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->target, "ovra_infrastructure::update::apply");
  EXPECT_EQ(applied->field("version"), "0.4.0");
  // A successful update blocks nothing.
  EXPECT_TRUE(read_blocked_versions(data()).empty());
}

TEST_F(UpdateApplyBody, TheMarkIsLookedForOncePerPollUntilTheDeadline) {
  struct Case {
    std::string name;
    // For example, 119 means the mark is written during the 119th sleep. The cases show that the
    // last look follows sleep 119, and that the 120th sleep ends the wait without a look.
    int mark_after_sleeps;  // the mark appears during this sleep
    std::string version;
    bool applied;
    int sleeps;
  };
  // The version must match exactly: another version, a suffix or a trailing space is not accepted.
  const std::vector<Case> cases = {
      {"at the last look before the deadline", 119, "0.4.0", true, 119},
      {"only when the deadline has passed", 120, "0.4.0", false, 120},
      {"another version", 1, "0.3.15", false, 120},
      {"letter case differs", 1, "0.4.0-RC", false, 120},
      {"with a suffix", 1, "0.4.0 ", false, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.on_sleep = [&] {
      if (b.sleeps_ == c.mark_after_sleeps) b.mark(c.version);
    };
    const ApplyOutcome outcome = b.apply();
    EXPECT_EQ(outcome.applied(), c.applied);
    EXPECT_EQ(b.sleeps_, c.sleeps);
    if (!c.applied) {
      // A missed deadline puts the old program back and blocks 0.4.0.
      EXPECT_EQ(outcome.rolled_back, "versão 0.4.0 não registrou em 120 s");
      EXPECT_EQ(read_file(b.target()), "old program");
      EXPECT_EQ(read_blocked_versions(b.data()), (std::vector<std::string>{"0.4.0"}));
    }
  }
}

// A failure before the swap rolls back without blocking the version.
TEST_F(UpdateApplyBody, FailuresBeforeTheSwapChangeNothingAndBlockNothing) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> arrange;
    std::string reason;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"the old service does not stop",
       [](auto& t) { t.service_.fail_next("stop", "serviço não chegou em Stopped"); },
       "não parou o serviço: serviço não chegou em Stopped",
       {"stop"}},
      {"the staged program is gone",
       [](auto& t) { std::filesystem::remove(t.staged()); },
       "não trocou o binário: Arquivo ou diretório inexistente (os error 2)",
       {"stop", "start"}},
      {"the backup cannot be written",
       [](auto& t) { std::filesystem::create_directories(t.backup() / "busy"); },
       "não trocou o binário: É um diretório (os error 21)",
       {"stop", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own station, since a case changes files and service scripts.
    Bench b;
    // A mark for the old version lets the failed-stop case show that the health file is left
    // untouched.
    b.mark("0.3.15");
    c.arrange(b);
    const ApplyOutcome outcome = b.apply();
    EXPECT_EQ(outcome.rolled_back, c.reason);
    // After a failed stop nothing else is called. After a failed swap, the old service is started
    // again.
    EXPECT_EQ(b.service_.calls, c.calls);
    EXPECT_EQ(read_file(b.target()), "old program");
    EXPECT_TRUE(read_blocked_versions(b.data()).empty());
    for (const auto& name : testing::names_in(b.dir_ / "bin")) {
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
    // Only the failed-stop case makes exactly one call.
    if (c.calls.size() == 1) {
      EXPECT_EQ(read_health(b.data())->version, "0.3.15");  // a failed stop touches nothing
    }
  }
}

TEST_F(UpdateApplyBody, ANewServiceThatDoesNotStartIsRolledBack) {
  service_.fail_next("start", "serviço não chegou em Running");
  CaptureLogs logs;
  const ApplyOutcome outcome = apply();
  EXPECT_EQ(outcome.rolled_back, "serviço novo não subiu: serviço não chegou em Running");
  // The second stop and start take down the failed new service and bring the restored program up.
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_EQ(read_file(target()), "old program");
  // Restoring moves the backup back over the target, so no backup remains.
  EXPECT_FALSE(std::filesystem::exists(backup()));
  EXPECT_EQ(read_blocked_versions(data()), (std::vector<std::string>{"0.4.0"}));
  const auto* reverting = logs.find(Level::error, "revertendo atualização");
  ASSERT_NE(reverting, nullptr);
  EXPECT_EQ(reverting->field("reason"), outcome.rolled_back);
}

// The outcome stays the rollback's reason, but a service left without a running agent is logged.
TEST_F(UpdateApplyBody, ServiceFailuresWhileGoingBackAreLoggedWithoutChangingTheReason) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> arrange;
    std::map<std::size_t, std::string> fail_calls;  // 0 stop, 1 start, 2 stop, 3 start
    std::string reason;
    std::string logged;  // empty: no failure of the service is logged
  };
  const std::string not_running = "serviço não chegou em Running";
  const std::string not_stopped = "serviço não chegou em Stopped";
  const std::string start_failed = "o serviço não voltou a rodar";
  const std::string stop_failed = "falha ao parar o serviço novo na reversão";
  const auto no_mark = [](Bench&) {};
  // In the third case no mark ever appears, so the deadline passes and the rollback's stop (call
  // 2) fails. The target still ends up holding the old program.
  const std::vector<Case> cases = {
      {"the old program starts again",
       no_mark,
       {{1, not_running}},
       "serviço novo não subiu: " + not_running,
       ""},
      {"the old program does not start again",
       no_mark,
       {{1, not_running}, {3, not_running}},
       "serviço novo não subiu: " + not_running,
       start_failed},
      {"the new service does not stop",
       no_mark,
       {{2, not_stopped}},
       "versão 0.4.0 não registrou em 120 s",
       stop_failed},
      {"after a failed swap the old program does not start again",
       [](Bench& b) { std::filesystem::remove(b.staged()); },
       {{1, not_running}},
       "não trocou o binário: Arquivo ou diretório inexistente (os error 2)",
       start_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    b.service_.fail_calls = c.fail_calls;
    CaptureLogs logs;
    const ApplyOutcome outcome = b.apply();
    EXPECT_EQ(outcome.rolled_back, c.reason);
    EXPECT_EQ(read_file(b.target()), "old program");
    // Each message must be logged only when the case names it, and it must carry the service's
    // error text in its error field.
    for (const auto& message : {start_failed, stop_failed}) {
      const auto* event = logs.find(Level::error, message);
      if (message != c.logged) {
        EXPECT_EQ(event, nullptr) << message;
        continue;
      }
      ASSERT_NE(event, nullptr) << message;
      EXPECT_EQ(event->target, "ovra_infrastructure::update::apply");
      EXPECT_EQ(event->field("error"), message == start_failed ? not_running : not_stopped);
    }
  }
}

TEST_F(UpdateApplyBody, WithoutABackupTheNewProgramStaysButTheVersionIsBlocked) {
  // after_step reports progress. Removing the backup right after the swap leaves the rollback
  // nothing to restore.
  hooks_.after_step = [this](ApplyStep step) {
    if (step == ApplyStep::Swapped) std::filesystem::remove(backup());
  };
  // Replaces the bench's sleep, so the clock still advances but nothing is counted or run.
  hooks_.sleep = [this](milliseconds span) { now_ += span; };
  CaptureLogs logs;
  const ApplyOutcome outcome = apply();
  EXPECT_FALSE(outcome.applied());
  EXPECT_EQ(read_file(target()), "new program");
  EXPECT_EQ(read_blocked_versions(data()), (std::vector<std::string>{"0.4.0"}));
  // The missing backup does not produce this restore-failure error.
  EXPECT_EQ(logs.find(Level::error, "falha ao restaurar o binário anterior"), nullptr);
}

TEST_F(UpdateApplyBody, AStaleTemporaryOfAnEarlierCrashIsRemoved) {
  // A hidden .tmp file in the target's folder, as a crash in the middle of a write would leave.
  write_file(dir_ / "bin" / ".ovra-agent.1f2e.tmp", "half a program");
  service_.on_start = [this] { mark("0.4.0"); };
  EXPECT_TRUE(apply().applied());
  EXPECT_EQ(testing::names_in(dir_ / "bin"),
            (std::vector<std::string>{"ovra-agent", "ovra-agent.old"}));
}

TEST(UpdateBackupPath, NamedAfterTheTargetsStemAndExtension) {
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases = {
      {"/opt/ovra/ovra-agent", "/opt/ovra/ovra-agent.old"},
      {"/opt/ovra/ovra-agent.exe", "/opt/ovra/ovra-agent.old.exe"},
      {"/opt/ovra/agent.tar.gz", "/opt/ovra/agent.tar.old.gz"},
      {"/opt/ovra/", "/opt/ovra/ovra-agent.old"},
  };
  for (const auto& [target, backup] : cases) {
    EXPECT_EQ(backup_path(target), backup) << target;
  }
}

}  // namespace
}  // namespace ovra::infrastructure
