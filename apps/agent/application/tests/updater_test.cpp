/*
 * Drives run_updater through a scripted Updater port, a fake API client, a fake wall clock and a
 * manual timer clock on a single-threaded io_context. The tests check when checks happen, which
 * announced releases get staged, how the UpdateStatus held by Control changes, and when the agent
 * helper or the desktop installer is started. UpdaterTest builds the deps, opens the release
 * channel and spawns the coroutine in start(). Each helper then changes one input (timer, check
 * request, release, idle flag) and calls settle(), so everything made ready runs before the
 * assertions. ScriptedUpdater's public fields script its answers, and it records each port call in
 * vectors that the tests read back.
 */
#include "ovra/application/services/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <set>

#include "fake_api_client.hpp"
#include "fake_clock.hpp"
#include "fake_pause_store.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"

namespace ovra::application::testing {
namespace {

namespace asio = boost::asio;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The running version put into the settings; every newer or older release below is judged against
// it, and prune_staged is expected to receive it at start.
constexpr std::string_view kRunning = "0.3.15";

// Url and notes carry the version so a status or log check can tell releases apart; the hash and
// size are fixed and reappear in the expected statuses of the staging test.
domain::Release release(std::string version, std::string platform = "linux-x64") {
  domain::Release r;
  r.version = std::move(version);
  r.platform = std::move(platform);
  r.url = "http://127.0.0.1:1/content/" + r.version;
  r.sha256 = "ab12";
  r.signature = "c2ln";
  r.size = 42;
  r.notes = "notas " + r.version;
  return r;
}

// A port that decides like the real one (platform, newer, blocked) and stages and starts what
// its script says; a hold keeps an operation open until released or cancelled.
class ScriptedUpdater final : public Updater {
 public:
  // accepts_release compares against the same literal, so the match is case-sensitive and
  // "Linux-x64" is refused.
  std::string target_platform() const override { return "linux-x64"; }
  bool can_self_update() const override { return self_update; }
  asio::awaitable<void> prune_staged(std::string running) override {
    pruned.push_back(std::move(running));
    co_return;
  }
  // Needs an exact platform, a version newer than the running one by domain::is_newer_version, and
  // no entry in blocked; 0.3.16 is newer than 0.3.15 but is still refused once it is blocked.
  asio::awaitable<bool> accepts_release(domain::Release r, std::string running) override {
    co_return r.platform == "linux-x64" && domain::is_newer_version(r.version, running) &&
        !blocked.contains(r.version);
  }
  // The version is recorded first, so a held or failing staging still shows in staged_versions.
  // With hold_staging the call waits for the token's cancellation and then returns a Download
  // error, letting a test see whether shutdown reports it.
  asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>> stage_update(
      domain::Release r, runtime::CancelToken cancel) override {
    staged_versions.push_back(r.version);
    if (hold_staging) {
      auto stopped = cancel.cancelled();
      co_await std::move(stopped);
      co_return std::unexpected(domain::update_error::Download{"cancelado"});
    }
    // A scripted error for the version wins over success; otherwise the staged path is built from
    // the version, and start_apply records it later.
    if (auto it = stage_errors.find(r.version); it != stage_errors.end()) {
      co_return std::unexpected(it->second);
    }
    co_return std::filesystem::path("/dados/updates/ovra-agent-" + r.version);
  }
  // Records "version path" and returns the scripted result; false means the helper did not start.
  asio::awaitable<bool> start_apply(domain::Release r, std::filesystem::path staged) override {
    applied.push_back(r.version + " " + staged.string());
    co_return apply_result;
  }
  std::expected<void, domain::IoError> mark_healthy() override { return {}; }
  // Counts every desktop check; with app_hold set, each call waits for one notify_one on it, so a
  // test can keep a check open and let checks go one at a time.
  asio::awaitable<std::expected<std::optional<StagedUpdate>, domain::UpdateError>> stage_app_update(
      runtime::CancelToken) override {
    ++app_checks;
    if (app_hold) {
      auto held = app_hold->notified();
      co_await std::move(held);
    }
    co_return app_result;
  }
  // Records the installer path and returns the scripted outcome: Started, NotStarted or Discarded.
  asio::awaitable<AppInstallerRun> run_app_installer(StagedUpdate installer) override {
    installers.push_back(installer.path.string());
    co_return installer_result;
  }

  // Script knobs that a test sets before or between steps; the defaults stage and start
  // successfully, and an empty optional in app_result means no desktop update.
  bool self_update = true;
  bool apply_result = true;
  bool hold_staging = false;
  AppInstallerRun installer_result = AppInstallerRun::Started;
  std::set<std::string> blocked;
  std::map<std::string, domain::UpdateError> stage_errors;
  std::expected<std::optional<StagedUpdate>, domain::UpdateError> app_result =
      std::optional<StagedUpdate>{};
  std::shared_ptr<runtime::Notify> app_hold;

  // Call records, in call order, which the assertions read back.
  std::vector<std::string> pruned;
  std::vector<std::string> staged_versions;
  std::vector<std::string> applied;
  std::vector<std::string> installers;
  int app_checks = 0;
};

// Desktop installer for a version, with its own platform and a .deb path in the same directory as
// the agent's staged files.
StagedUpdate staged_app(std::string version) {
  return StagedUpdate{release(version, "linux-x64-app"),
                      "/dados/updates/ovra-setup-" + version + ".deb"};
}

// The updater on a private io_context of the test thread; the test moves its time and runs
// whatever became ready.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() { settings_.running_version = std::string(kRunning); }
  // A test that is still running is stopped first so the coroutine ends before io_ and the fakes
  // go away; join then waits for any work posted to Control's pool.
  ~UpdaterTest() override {
    if (started_) stop();
    pool_.join();
  }

  void start() {
    // is_idle reads the shared flag on every call, so flipping *idle_ between steps changes what
    // the next idle turn sees.
    UpdaterDeps deps{
        .control = control_,
        .updater = updater_,
        .api = api_,
        .check_now = check_now_,
        .is_idle = [idle = idle_]() -> asio::awaitable<bool> { co_return *idle; },
        .time = time_,
    };
    // The receiving end goes to run_updater and the sender is kept in releases_; resetting it
    // closes the channel.
    auto [tx, rx] = runtime::bounded_channel<domain::Release>(kUpdateChannelCapacity);
    releases_.emplace(std::move(tx));
    // The future becomes ready when run_updater returns, which ended() polls; the settle below
    // runs the start-up work, such as pruning, before start() returns.
    ended_ = asio::co_spawn(io_, run_updater(std::move(deps), settings_, std::move(rx), token_),
                            asio::use_future);
    started_ = true;
    settle();
  }
  // Runs every handler that is ready, and those they make ready, without waiting.
  void settle() {
    // poll leaves the context stopped once it runs out of work, and a stopped context would run
    // nothing on the next poll, so restart comes first.
    io_.restart();
    io_.poll();
  }
  // Moves only the timer clock that the updater's waits use; the wall clock clock_ used for
  // deferral is moved on its own.
  void pass(milliseconds by) {
    time_->advance(by);
    settle();
  }
  // The service's update.check.
  void ask_for_check() {
    check_now_->notify_one();
    settle();
  }
  void announce(domain::Release r) {
    ASSERT_TRUE(releases_->try_send(std::move(r)).has_value());
    settle();
  }
  bool ended() { return ended_.wait_for(seconds(0)) == std::future_status::ready; }
  // run_updater must end within this one settle after the cancel. Clearing started_ keeps the
  // destructor from stopping a second time.
  void stop() {
    token_.cancel();
    settle();
    EXPECT_TRUE(ended());
    started_ = false;
  }
  UpdateStatus status() const { return control_->update_status(); }
  // Started, and a first check has staged desktop 2.1.0 and found no agent release.
  void start_with_app_staged() {
    updater_->app_result = std::optional<StagedUpdate>(staged_app("2.1.0"));
    // No agent release is offered, so only the desktop installer is pending after the check.
    api_->script_update_check(std::optional<domain::Release>());
    start();
    ask_for_check();
  }

  // Declared first so it is destroyed last; Control is given its executor.
  asio::thread_pool pool_{1};
  asio::io_context io_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Control> control_ =
      std::make_shared<Control>(std::make_shared<FakePauseStore>(), clock_, pool_.get_executor());
  std::shared_ptr<ScriptedUpdater> updater_ = std::make_shared<ScriptedUpdater>();
  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>();
  std::shared_ptr<runtime::Notify> check_now_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<bool> idle_ = std::make_shared<bool>(true);
  // Bound to io_, so its timers fire only when settle() polls the context.
  std::shared_ptr<runtime::testing::ManualClock> time_ =
      std::make_shared<runtime::testing::ManualClock>(io_);
  UpdaterSettings settings_;
  runtime::CancelToken token_;
  std::optional<runtime::Sender<domain::Release>> releases_;
  std::future<void> ended_;
  bool started_ = false;
};

// The first check is due 60 s after start, then every 3600 s. The second check comes at 3660 s;
// two hours later the clock is at 10860 s, having crossed 7260 and 10860, so two more checks make
// four.
TEST_F(UpdaterTest, ChecksAMinuteAfterTheStartThenHourly) {
  start();
  EXPECT_THAT(updater_->pruned, ElementsAre("0.3.15"));
  pass(seconds(59));
  EXPECT_EQ(api_->update_checks(), 0u);
  pass(seconds(1));
  EXPECT_EQ(api_->update_checks(), 1u);
  EXPECT_EQ(updater_->app_checks, 1);  // the desktop program is looked at first, every time
  pass(seconds(3599));
  EXPECT_EQ(api_->update_checks(), 1u);
  pass(seconds(1));
  EXPECT_EQ(api_->update_checks(), 2u);
  // Ticks missed while the clock jumped come one after another, at once.
  pass(hours(2));
  EXPECT_EQ(api_->update_checks(), 4u);
}

TEST_F(UpdaterTest, RequestsDuringACheckLeadToOneMoreCheck) {
  updater_->app_hold = std::make_shared<runtime::Notify>();
  start();
  ask_for_check();
  EXPECT_EQ(updater_->app_checks, 1);
  EXPECT_EQ(api_->update_checks(), 0u);  // still in the first check
  // app_hold keeps the first check inside stage_app_update. The three requests made meanwhile fold
  // into one more check: releasing the first lets its API call finish and the second check begin
  // and block; releasing that brings both counts to two.
  for (int i = 0; i < 3; ++i) check_now_->notify_one();
  updater_->app_hold->notify_one();
  settle();
  EXPECT_EQ(updater_->app_checks, 2);  // the second one waits in its turn
  updater_->app_hold->notify_one();
  settle();
  EXPECT_EQ(api_->update_checks(), 2u);
  EXPECT_EQ(updater_->app_checks, 2);
}

TEST_F(UpdaterTest, ReleasesThatDoNotFitLeaveNoTrace) {
  updater_->blocked = {"0.3.16"};
  struct Case {
    std::string name;
    domain::Release release;
  };
  const std::vector<Case> cases = {
      {"another platform", release("0.4.0", "windows-x64")},
      {"the platform in other letters", release("0.4.0", "Linux-x64")},
      {"older", release("0.3.14")},
      {"the running version", release("0.3.15")},
      {"a version with a suffix", release("0.3.16-beta")},
      {"a blocked version", release("0.3.16")},
  };
  // Logs are captured before start, so any refused release that logs at info or warn is counted.
  log::testing::CaptureLogs logs;
  start();
  for (const auto& c : cases) {
    announce(c.release);
    EXPECT_EQ(status(), UpdateStatus{}) << c.name;
  }
  EXPECT_THAT(updater_->staged_versions, IsEmpty());
  EXPECT_EQ(logs.count(log::Level::info) + logs.count(log::Level::warn), 0u);
}

TEST_F(UpdaterTest, StagingSetsTheStatusAsItGoes) {
  struct Case {
    std::string name;
    std::optional<domain::UpdateError> error;
    bool self_update = true;
    UpdateStatus expected;
    std::string log;
  };
  // The status after the offer of 0.4.0: the release fields are copied, last_error is cleared and
  // the earlier defer_until is kept.
  UpdateStatus offered;
  offered.available = "0.4.0";
  offered.notes = "notas 0.4.0";
  offered.sha256 = "ab12";
  offered.size = 42;
  offered.defer_until = 1'700'000'500;
  auto with = [&](auto change) {
    UpdateStatus s = offered;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"staged",
       {},
       true,
       with([](UpdateStatus& s) { s.staged = true; }),
       "atualização baixada e verificada; aplica quando a fila esvaziar"},
      {"a bad signature", domain::update_error::BadSignature{}, true,
       with([](UpdateStatus& s) { s.last_error = "assinatura inválida"; }), "atualização recusada"},
      {"a failed download", domain::update_error::Download{"download respondeu 404 Not Found"},
       true,
       with([](UpdateStatus& s) { s.last_error = "download: download respondeu 404 Not Found"; }),
       "atualização recusada"},
      {"no self-update here",
       {},
       false,
       offered,
       "nova versão do agente disponível; atualize pelo pacote do sistema"},
  };
  // Each case gets a fresh ScriptedUpdater, starts over a status holding an old error and a
  // deferral, and announces 0.4.0. Staging then sets staged or last_error, a Download message gets
  // a "download: " prefix, and without self-update nothing is staged and only an info line is
  // logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_ = std::make_shared<ScriptedUpdater>();
    updater_->self_update = c.self_update;
    if (c.error) updater_->stage_errors.emplace("0.4.0", *c.error);
    UpdateStatus earlier;
    earlier.last_error = "antigo";  // cleared by the offer
    earlier.defer_until = 1'700'000'500;
    control_->set_update_status(earlier);
    log::testing::CaptureLogs logs;
    start();
    announce(release("0.4.0"));
    EXPECT_EQ(status(), c.expected);
    const auto* line = logs.find(c.error ? log::Level::warn : log::Level::info, c.log);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("version"), "0.4.0");
    EXPECT_EQ(updater_->staged_versions.size(), c.self_update ? 1u : 0u);
    stop();
    // A cancelled token would end the next run at once, so each case starts with a new one.
    token_ = runtime::CancelToken{};
  }
}

TEST_F(UpdaterTest, TheSameVersionAgainChangesNothingWhileAnOlderStagedOneStays) {
  updater_->stage_errors.emplace("0.5.0", domain::update_error::ShaMismatch{});
  start();
  announce(release("0.4.0"));
  const UpdateStatus staged = status();
  ASSERT_TRUE(staged.staged);
  // The check reports the version already staged; neither the status nor the staging may change.
  api_->script_update_check(std::optional<domain::Release>(release("0.4.0")));
  ask_for_check();
  EXPECT_EQ(status(), staged);
  EXPECT_THAT(updater_->staged_versions, ElementsAre("0.4.0"));

  // A newer release that fails names itself in the status; the staged one is still installed.
  announce(release("0.5.0"));
  EXPECT_EQ(status().available, "0.5.0");
  EXPECT_EQ(status().last_error, "sha256 do binário não confere");
  EXPECT_FALSE(status().staged);
  // After idle_sleep of idle time the earlier staged 0.4.0 is applied, not the failed 0.5.0.
  pass(settings_.idle_sleep);
  EXPECT_THAT(updater_->applied, ElementsAre("0.4.0 /dados/updates/ovra-agent-0.4.0"));
}

TEST_F(UpdaterTest, InstallsOnlyAfterAnIdleSpellAndNotWhileDeferred) {
  start();
  announce(release("0.4.0"));
  *idle_ = false;
  // Busy: two whole 10 s waits go by with no install.
  pass(seconds(10));
  pass(seconds(10));
  EXPECT_THAT(updater_->applied, IsEmpty());

  // Idle but deferred for an hour: still nothing.
  *idle_ = true;
  control_->defer_update(clock_->now_unix() + 3600);
  pass(seconds(10));
  EXPECT_THAT(updater_->applied, IsEmpty());

  // Once the deferral has passed, the next idle turn starts the helper.
  clock_->advance(3600);
  // The idle wait counts afresh after the deferred turn: 9 s falls short, and the tenth second
  // starts the helper.
  pass(seconds(9));
  EXPECT_THAT(updater_->applied, IsEmpty());
  pass(seconds(1));
  ASSERT_EQ(updater_->applied.size(), 1u);
  EXPECT_TRUE(status().applying);
  EXPECT_TRUE(status().staged);
  // Starting the helper sets defer_until to the wall time at that moment.
  EXPECT_EQ(status().defer_until, clock_->now_unix());

  // Started: the idle arm is out for good.
  pass(seconds(60));
  EXPECT_EQ(updater_->applied.size(), 1u);
}

TEST_F(UpdaterTest, TheIdleWaitStartsAgainAfterEveryOtherWakeUp) {
  start();
  announce(release("0.4.0"));
  // Each dropped release is a wake-up that restarts the idle wait, so 9 s never reaches the 10 s
  // needed. After the last one, 1 s is too short and 9 more make the 10.
  for (int i = 0; i < 3; ++i) {
    pass(seconds(9));
    announce(release("0.3.1"));  // dropped, but it was a turn
  }
  EXPECT_THAT(updater_->applied, IsEmpty());
  pass(seconds(1));
  EXPECT_THAT(updater_->applied, IsEmpty());
  pass(seconds(9));
  EXPECT_EQ(updater_->applied.size(), 1u);
}

// With apply_result false, applying stays false and each 10 s idle turn tries again: two turns,
// two attempts.
TEST_F(UpdaterTest, AFailedStartIsTriedAgainAtTheNextIdleTurn) {
  updater_->apply_result = false;
  start();
  announce(release("0.4.0"));
  pass(seconds(10));
  pass(seconds(10));
  EXPECT_EQ(updater_->applied.size(), 2u);
  EXPECT_FALSE(status().applying);
}

// With both an agent release and a desktop installer staged, the agent helper starts at the first
// idle turn and the installer does not run in the 60 s that follow.
TEST_F(UpdaterTest, TheAgentGoesBeforeTheDesktopInstaller) {
  updater_->app_result = std::optional<StagedUpdate>(staged_app("2.1.0"));
  api_->script_update_check(std::optional<domain::Release>(release("0.4.0")));
  start();
  ask_for_check();
  pass(seconds(10));
  EXPECT_EQ(updater_->applied.size(), 1u);
  pass(seconds(60));
  EXPECT_THAT(updater_->installers, IsEmpty());
}

TEST_F(UpdaterTest, ADesktopInstallerAloneRunsWhenIdle) {
  log::testing::CaptureLogs logs;
  start_with_app_staged();
  pass(seconds(10));
  EXPECT_THAT(updater_->installers, ElementsAre("/dados/updates/ovra-setup-2.1.0.deb"));
  const auto* line =
      logs.find(log::Level::info, "instalando a versão nova do app; o serviço vai reiniciar");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("version"), "2.1.0");
  EXPECT_EQ(status(), UpdateStatus{});  // the desktop program has no say in the status
}

// A Discarded installer runs once and is neither retried over three idle turns nor logged again;
// once a new check stages it again, the next idle turn runs it.
TEST_F(UpdaterTest, ADiscardedInstallerIsForgottenUntilTheNextCheckStagesItAgain) {
  log::testing::CaptureLogs logs;
  start_with_app_staged();
  updater_->installer_result = AppInstallerRun::Discarded;
  for (int turn = 0; turn < 3; ++turn) pass(seconds(10));
  EXPECT_EQ(updater_->installers.size(), 1u);
  const auto events = logs.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) {
                            return e.message ==
                                   "instalando a versão nova do app; o serviço vai reiniciar";
                          }),
            1);
  updater_->installer_result = AppInstallerRun::Started;
  ask_for_check();
  pass(seconds(10));
  EXPECT_EQ(updater_->installers.size(), 2u);
}

// NotStarted keeps the installer pending, so each 10 s idle turn runs it again.
TEST_F(UpdaterTest, ADesktopInstallerThatDidNotStartIsTriedAgainAtTheNextIdleTurn) {
  start_with_app_staged();
  updater_->installer_result = AppInstallerRun::NotStarted;
  pass(seconds(10));
  pass(seconds(10));
  EXPECT_EQ(updater_->installers.size(), 2u);
}

// A desktop staging error is logged at warn with its text, and the agent check still runs and
// stages 0.4.0; idle is false so nothing is applied in between. A failing API check is then logged
// only at debug.
TEST_F(UpdaterTest, AFailedDesktopStagingStillAsksForTheAgent) {
  log::testing::CaptureLogs logs;
  start_with_app_staged();
  updater_->app_result = std::unexpected(domain::update_error::Download{"rede: recusada"});
  api_->script_update_check(std::optional<domain::Release>(release("0.4.0")));
  *idle_ = false;
  ask_for_check();
  const auto* line = logs.find(log::Level::warn, "atualização do app falhou");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("error"), "download: rede: recusada");
  EXPECT_THAT(updater_->staged_versions, ElementsAre("0.4.0"));
  updater_->app_result = std::optional<StagedUpdate>{};
  api_->script_update_check(std::unexpected(ApiClientError{"rede: recusada", false}));
  ask_for_check();
  EXPECT_NE(logs.find(log::Level::debug, "consulta de atualização falhou"), nullptr);
}

// The held staging ends through the cancel, and its Download error is not written to last_error.
TEST_F(UpdaterTest, ShutdownAbandonsAStagingWithoutCallingItAFailure) {
  updater_->hold_staging = true;
  start();
  announce(release("0.4.0"));
  ASSERT_THAT(updater_->staged_versions, ElementsAre("0.4.0"));
  EXPECT_FALSE(ended());
  stop();
  EXPECT_EQ(status().last_error, std::nullopt);
}

// Dropping the only sender closes the channel, and run_updater returns with no cancel; started_ is
// cleared by hand so the destructor does not call stop.
TEST_F(UpdaterTest, EndsWhenTheReleaseChannelCloses) {
  start();
  releases_.reset();
  settle();
  EXPECT_TRUE(ended());
  started_ = false;
}

}  // namespace
}  // namespace ovra::application::testing
