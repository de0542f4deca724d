/*
 * Tests `SystemctlServiceControl` against a scripted command runner and a clock that only moves
 * when the control sleeps. The runner records every command line it is given. It answers `show`
 * from a queue of ActiveState values and makes selected verbs fail with a message. Each case runs
 * either start or stop and checks the error text. It then splits the recorded calls into `show`
 * polls, which are only counted, and other commands, which must match in order. Because `sleep`
 * just advances the fake clock, waits that time out finish at once, after a fixed number of polls.
 */
#include "ovra/infrastructure/update/service_control.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace ovra::infrastructure {
namespace {

using std::chrono::milliseconds;

// systemctl as a script: `show` answers the next ActiveState of `states` (the last one repeats);
// a verb listed in `failing` exits 1 with that text on standard error.
class ScriptedSystemctl final : public CommandRunner {
 public:
  // The call is recorded before any failure is simulated, so the calls list also holds attempts
  // that failed.
  std::expected<ProgramRun, domain::IoError> run(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
    std::string line = program.string();
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    // Simulates a systemctl that cannot be started at all, with the same errno a missing program
    // gives.
    if (missing) return std::unexpected(domain::IoError::from_errno(ENOENT));
    ProgramRun ran;
    // Every command this control sends has at least one argument, so `args.front()` is the verb.
    if (auto it = failing.find(args.front()); it != failing.end()) {
      ran.code = 1;
      ran.err = it->second + "\n";
      return ran;
    }
    if (args.front() == "show") {
      // The queue drains to its last entry, and that state then repeats, so a wait loop meets a
      // fixed final state.
      const std::string state = states.front();
      if (states.size() > 1) states.pop_front();
      // Answers with the two properties that `show` asks for, one "Key=value" per line.
      ran.out = "LoadState=" + load + "\nActiveState=" + state + "\n";
    }
    return ran;
  }
  std::deque<std::string> states{"inactive"};
  std::string load = "loaded";
  std::map<std::string, std::string> failing;
  bool missing = false;
  std::vector<std::string> calls;
};

// `shows` counts every status read, including the first one made before deciding what to send.
struct ControlCase {
  std::string name;
  bool start;  // else stop
  std::deque<std::string> states;
  std::size_t shows;
  std::vector<std::string> sent;  // the commands other than show, in order
  std::string error;              // empty: success
  std::string load = "loaded";
  std::map<std::string, std::string> failing = {};
};

TEST(SystemctlServiceControl, StopAndStartWaitForTheStateAskedFor) {
  // Only `show` lines are compared whole, including the program path. Other commands are compared
  // after "/x/systemctl " is stripped.
  const std::string show = "/x/systemctl show -p LoadState,ActiveState OvraAgent.service";
  const std::string stop = "stop --no-block OvraAgent.service";
  const std::string start = "start --no-block OvraAgent.service";
  const std::string missing = "o serviço OvraAgent.service não está instalado (not-found)";
  // Stop treats inactive and failed as already stopped. It then sends nothing and reads the status
  // twice. A stopping service still gets a stop. Start refuses a service that is active or
  // activating after one read. A refused command ends the call right after it is sent, while a
  // state that never arrives costs 1 + 120 reads. A not-found unit or an unknown state fails
  // before anything is sent.
  const std::vector<ControlCase> cases = {
      {"stop of a stopped service sends nothing", false, {"inactive"}, 2, {}, ""},
      {"a failed unit counts as stopped", false, {"failed"}, 2, {}, ""},
      {"stop of a running service", false, {"active", "deactivating", "inactive"}, 3, {stop}, ""},
      {"stop of a stopping service still sends it",
       false,
       {"deactivating", "inactive"},
       2,
       {stop},
       ""},
      {"a refused stop",
       false,
       {"deactivating"},
       1,
       {stop},
       "systemctl stop: Access denied",
       "loaded",
       {{"stop", "Access denied"}}},
      {"a service that keeps stopping",
       false,
       {"active", "deactivating"},
       1 + 120,
       {stop},
       "serviço não chegou em Stopped"},
      {"start of a stopped service", true, {"inactive", "activating", "active"}, 3, {start}, ""},
      {"start of a running service fails at once",
       true,
       {"active"},
       1,
       {},
       "o serviço OvraAgent.service já está em execução (Running)"},
      {"start of a starting service fails at once",
       true,
       {"activating"},
       1,
       {},
       "o serviço OvraAgent.service já está em execução (StartPending)"},
      {"a service that never comes up",
       true,
       {"inactive", "activating", "failed"},
       1 + 120,
       {start},
       "serviço não chegou em Running"},
      {"a refused start",
       true,
       {"inactive"},
       1,
       {start},
       "systemctl start: Unit is masked.",
       "loaded",
       {{"start", "Unit is masked."}}},
      {"a missing unit, stop", false, {"inactive"}, 1, {}, missing, "not-found"},
      {"a missing unit, start", true, {"inactive"}, 1, {}, missing, "not-found"},
      {"a state this program does not know",
       false,
       {"maintenance"},
       1,
       {},
       "invalid service status value"},
      {"show itself fails",
       true,
       {"inactive"},
       1,
       {},
       "systemctl show: Failed to connect to bus",
       "loaded",
       {{"show", "Failed to connect to bus"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystemctl runner;
    runner.states = c.states;
    runner.load = c.load;
    runner.failing = c.failing;
    // The fake time starts at the clock's epoch and moves only by the spans the control asks to
    // sleep.
    std::chrono::steady_clock::time_point now{};
    SystemctlSettings settings;
    settings.systemctl = "/x/systemctl";
    settings.now = [&] { return now; };
    settings.sleep = [&](milliseconds span) { now += span; };
    SystemctlServiceControl service(settings, runner);

    const auto done = c.start ? service.start() : service.stop();

    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().text;
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().text, c.error);
    }
    std::vector<std::string> sent;
    std::size_t shows = 0;
    // Splits the recorded calls into counted `show` polls and the other commands.
    for (const auto& call : runner.calls) {
      if (call == show) {
        ++shows;
      } else {
        sent.push_back(call.substr(std::string("/x/systemctl ").size()));
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(shows, c.shows);
  }
}

// With default settings the control runs /usr/bin/systemctl. A launch failure is reported with a
// "systemctl: " prefix and the system's error text.
TEST(SystemctlServiceControl, AMissingSystemctlIsAnError) {
  ScriptedSystemctl runner;
  runner.missing = true;
  SystemctlServiceControl service(SystemctlSettings{}, runner);
  const auto stopped = service.stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text, "systemctl: Arquivo ou diretório inexistente (os error 2)");
  EXPECT_EQ(runner.calls.front(),
            "/usr/bin/systemctl show -p LoadState,ActiveState OvraAgent.service");
}

}  // namespace
}  // namespace ovra::infrastructure
