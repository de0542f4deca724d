// The update-apply helper end to end: a service manager that supervises real processes, an old
// and a new program, and the files the helper leaves behind.

#include "ovra/presentation/commands/update_apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <thread>

#include "cli_test_support.hpp"
#include "fake_clock.hpp"
#include "fake_service_manager.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/logging.hpp"
#include "ovra/presentation/cli/run_cli.hpp"

namespace ovra::presentation {
namespace {

using infrastructure::ApplyArgs;
using infrastructure::ApplyStep;
using infrastructure::testing::FakeServiceManager;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kNew = "0.4.0";
// For the service waits that should succeed: far beyond any start or stop on a loaded machine.
constexpr std::chrono::seconds kGenerous{20};

enum class NewProgram { Healthy, Crashes, Silent, WrongMark };

// One station: the old program installed and running as the service, the new one staged.
class Station {
 public:
  explicit Station(const std::filesystem::path& root, NewProgram program)
      : root_(root), manager_(root / "manager", target()) {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(data() / "updates");
    old_text_ = manager_.agent_script("0.3.15", data(), "0.3.15");
    std::optional<std::string> mark;
    if (program == NewProgram::Healthy) mark = kNew;
    if (program == NewProgram::WrongMark) mark = "0.4.0-rc1";
    new_text_ = manager_.agent_script(kNew, data(), mark, program == NewProgram::Crashes);
    write_file(target(), old_text_, true);
    write_file(staged(), new_text_);
    ::chmod(staged().c_str(), 0700);
  }

  std::filesystem::path target() const { return root_ / "bin" / "ovra-agent"; }
  std::filesystem::path backup() const { return root_ / "bin" / "ovra-agent.old"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path staged() const { return data() / "updates" / "ovra-agent-0.4.0"; }
  FakeServiceManager& manager() { return manager_; }
  const std::string& old_text() const { return old_text_; }
  const std::string& new_text() const { return new_text_; }

  ApplyArgs args(std::chrono::milliseconds health_timeout) const {
    return ApplyArgs{.staged = staged(),
                     .target = target(),
                     .data_dir = data(),
                     .version = kNew,
                     .health_timeout = health_timeout,
                     .health_poll = std::chrono::milliseconds(20)};
  }
  infrastructure::SystemctlSettings systemctl(std::chrono::milliseconds wait_limit) const {
    return manager_.systemctl_settings(wait_limit, std::chrono::milliseconds(20));
  }
  // The helper as the composition root wires it, on the fake service manager; the health wait
  // runs in real time, the record is stamped by `clock_`.
  UpdateApplySettings settings(infrastructure::SystemctlSettings systemctl) const {
    UpdateApplySettings s;
    s.service = std::make_shared<Systemctl>(std::move(systemctl));
    s.hooks.now = [] { return std::chrono::steady_clock::now(); };
    s.hooks.sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
    s.clock = clock_;
    s.from_version = std::string(build::kVersion);
    return s;
  }
  UpdateApplySettings settings(std::chrono::milliseconds wait_limit) const {
    return settings(systemctl(wait_limit));
  }
  // The old program up and running, as before an update.
  void start_old_service() {
    Systemctl service(systemctl(kGenerous));
    ASSERT_TRUE(service.start());
    ASSERT_EQ(manager_.running_version(), "0.3.15");
  }
  // The service waits' clock stands still until the new program has crashed and then moves an
  // hour at every look, past any limit, also one taken after the crash: a start can only fail on
  // the crash, never on a slow machine.
  infrastructure::SystemctlSettings ending_waits_on_crash() const {
    auto settings = systemctl(kGenerous);
    auto looks = std::make_shared<int>(0);
    settings.now = [this, looks] {
      const std::chrono::steady_clock::time_point start{};
      return manager_.crashed() ? start + std::chrono::hours(++*looks) : start;
    };
    return settings;
  }
  // What last-update.json says its time is.
  std::string stamp() const { return clock_->now_rfc3339(); }
  std::string last_update() const { return read_file(data() / "updates" / "last-update.json"); }
  std::string blocked() const { return read_file(data() / "updates" / "rollback.json"); }

 private:
  // systemctl run for real, through a runner it owns.
  struct Systemctl final : infrastructure::ServiceControl {
    explicit Systemctl(infrastructure::SystemctlSettings settings)
        : control(std::move(settings), runner) {}
    std::expected<void, infrastructure::ServiceControlError> stop() override {
      return control.stop();
    }
    std::expected<void, infrastructure::ServiceControlError> start() override {
      return control.start();
    }
    infrastructure::SystemCommandRunner runner;
    infrastructure::SystemctlServiceControl control;
  };

  std::filesystem::path root_;
  // Far from today, so that no other clock could have written the same time.
  std::shared_ptr<application::testing::FakeClock> clock_ =
      std::make_shared<application::testing::FakeClock>(2'000'000'000);
  FakeServiceManager manager_;
  std::string old_text_;
  std::string new_text_;
};

TEST(UpdateApply, HealthyNewVersionIsAppliedAndTheOldKeptAsBackup) {
  TempDir dir;
  Station station(dir.path(), NewProgram::Healthy);
  station.start_old_service();
  // A mark of the running version must not confirm the new one.
  write_file(station.data() / "updates" / "health.json",
             "{\"version\":\"0.3.15\",\"at\":\"2026-01-01T00:00:00Z\"}");

  const auto applied = update_apply_command(station.args(std::chrono::seconds(20)),
                                            station.settings(std::chrono::seconds(20)));

  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(read_file(station.target()), station.new_text());
  EXPECT_EQ(read_file(station.backup()), station.old_text());
  struct stat st {};
  ASSERT_EQ(::stat(station.target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);                        // the target's own mode
  EXPECT_EQ(read_file(station.staged()), station.new_text());  // the staged file stays
  EXPECT_EQ(station.manager().running_version(), kNew);
  // The record's time is the clock's the helper was given.
  EXPECT_EQ(station.last_update(), "{\"at\":\"" + station.stamp() +
                                       "\",\"from\":\"0.3.15\",\"reason\":null,"
                                       "\"result\":\"applied\",\"to\":\"0.4.0\"}");
  EXPECT_EQ(station.blocked(), "");
}

TEST(UpdateApply, NewVersionThatDoesNotComeUpIsRolledBackAndBlocked) {
  struct Case {
    const char* name;
    NewProgram program;
    std::string reason;
  };
  // The registration limit (1 s) is the time-out under test; the service waits are not.
  const std::vector<Case> cases = {
      {"crashes at start", NewProgram::Crashes,
       "serviço novo não subiu: serviço não chegou em Running"},
      {"never registers", NewProgram::Silent, "versão 0.4.0 não registrou em 1 s"},
      {"registers another version", NewProgram::WrongMark, "versão 0.4.0 não registrou em 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Station station(dir.path(), c.program);
    station.start_old_service();

    auto settings =
        station.settings(c.program == NewProgram::Crashes ? station.ending_waits_on_crash()
                                                          : station.systemctl(kGenerous));
    const auto applied = update_apply_command(station.args(std::chrono::seconds(1)), settings);

    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "atualização revertida: " + c.reason);
    EXPECT_EQ(read_file(station.target()), station.old_text());
    EXPECT_FALSE(std::filesystem::exists(station.backup()));
    EXPECT_EQ(station.manager().wait_running_version(), "0.3.15");
    EXPECT_EQ(station.blocked(), "[\"0.4.0\"]");
    EXPECT_EQ(station.last_update(), "{\"at\":\"" + station.stamp() +
                                         "\",\"from\":\"0.3.15\",\"reason\":\"" + c.reason +
                                         "\",\"result\":\"rolled_back\",\"to\":\"0.4.0\"}");
  }
}

// A crash of the helper after any step leaves a complete program at the target, old or new.
TEST(UpdateApplyDeathTest, ACrashBetweenAnyTwoStepsLeavesARunnableTarget) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::vector<ApplyStep> steps = {
      ApplyStep::ServiceStopped,    ApplyStep::HealthRemoved, ApplyStep::BackupMade,
      ApplyStep::NewProgramWritten, ApplyStep::Swapped,       ApplyStep::ServiceStarted,
      ApplyStep::RollbackStopped,   ApplyStep::Restored,      ApplyStep::RollbackStarted,
      ApplyStep::Blocked,
  };
  for (const ApplyStep crash_at : steps) {
    SCOPED_TRACE(static_cast<int>(crash_at));
    TempDir dir;
    Station station(dir.path(), NewProgram::Silent);  // runs every step, rollback included
    station.start_old_service();
    auto settings = station.settings(kGenerous);
    settings.hooks.after_step = [crash_at](ApplyStep done) {
      if (done == crash_at) ::_exit(42);
    };
    const auto args = station.args(std::chrono::milliseconds(200));
    EXPECT_EXIT((void)update_apply_command(args, settings), ::testing::ExitedWithCode(42), "");

    const std::string program = read_file(station.target());
    EXPECT_TRUE(program == station.old_text() || program == station.new_text());
    auto ran = infrastructure::run_program(station.target(), {"--version"});
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->success());
    EXPECT_TRUE(ran->out == "ovra-agent 0.3.15\n" || ran->out == "ovra-agent 0.4.0\n") << ran->out;
  }
}

// The command as the updater starts it, logging set up as in the real process (so it runs in a
// child of its own): info lines in the logs folder below --data-dir only, the error on standard
// error, the outcome recorded.
TEST(UpdateApplyDeathTest, TheCommandLogsBelowItsDataDirAndReportsTheRollback) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  Station station(dir.path(), NewProgram::Silent);
  station.start_old_service();
  const auto args = station.args(std::chrono::milliseconds(100));
  const auto settings = station.settings(kGenerous);
  const std::vector<std::string> line = {"ovra-agent",  "update-apply",
                                         "--staged",    station.staged().string(),
                                         "--target",    station.target().string(),
                                         "--data-dir",  station.data().string(),
                                         "--version",   kNew,
                                         "--log-level", "error"};
  EXPECT_EXIT(
      {
        std::ostringstream out;
        CommandHandlers handlers;
        handlers.update_apply = [&](ApplyArgs given) {
          given.health_timeout = args.health_timeout;
          given.health_poll = args.health_poll;
          return update_apply_command(given, settings);
        };
        CliEnvironment env;
        env.out = &out;
        env.err = &std::cerr;
        env.in = &std::cin;
        const int status = cli_main(line, handlers, env);
        infrastructure::shutdown_logging();
        std::cerr << "out=<" << out.str() << ">";
        std::exit(status);
      },
      ::testing::ExitedWithCode(1),
      "^Error: atualização revertida: versão 0.4.0 não registrou em 0 s\nout=<>$");

  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(station.data() / "logs")) {
    logged += read_file(file.path());
  }
  EXPECT_NE(logged.find("aplicando atualização do agente version=0.4.0"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("revertendo atualização reason=\"versão 0.4.0 não registrou em 0 s\""),
            std::string::npos)
      << logged;
  EXPECT_TRUE(station.last_update().find("\"result\":\"rolled_back\"") != std::string::npos);
  EXPECT_EQ(station.manager().wait_running_version(), "0.3.15");
}

}  // namespace
}  // namespace ovra::presentation
