/*
 * Drives service_command through each service action against a shell script standing in for
 * systemctl. It then checks the exact argument lines the script received, the message printed, the
 * unit file written and the pauses asked for. The fixture points the settings at a temporary
 * directory, pretends to be root, records sleeps instead of waiting, and starts every test with a
 * unit systemd does not know. A test steers a run by rewriting the load and states files before
 * calling run, and reads the call log afterwards. Because the script only appends to that log,
 * tests that run twice either remove it or check only its tail.
 */
#include "ovra/presentation/service/service_commands.hpp"

#include <sstream>

#include "cli_test_support.hpp"
#include "gtest/gtest.h"

namespace ovra::presentation {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A systemctl that records its arguments, one line per run, and plays the unit's states:
// `load` holds the LoadState; each `show` takes the next line of `states` as the ActiveState
// (the last line stays). A file `fail-<verb>` makes that verb fail with its text.
constexpr const char* kFakeSystemctl = R"sh(#!/bin/sh
dir=${0%/*}
echo "$*" >> "$dir/calls"
if [ -f "$dir/fail-$1" ]; then cat "$dir/fail-$1" >&2; exit 1; fi
if [ "$1" = show ]; then
  { read -r active; read -r next; } < "$dir/states"
  if [ -n "$next" ]; then sed -i 1d "$dir/states"; fi
  read -r load < "$dir/load"
  printf 'LoadState=%s\nActiveState=%s\n' "$load" "$active"
fi
exit 0
)sh";

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "units");
    write_file(dir_ / "systemctl", kFakeSystemctl, true);
    settings_.systemctl = dir_ / "systemctl";
    settings_.unit_dir = dir_ / "units";
    settings_.exe_path = [] { return std::filesystem::path("/opt/ovra/bin/ovra-agent"); };
    settings_.is_root = [] { return true; };
    // Sleeps return at once and are only recorded, so a test can count the pauses between polls
    // without waiting for them.
    settings_.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    // The default, a not-found unit that is inactive, is what the install test treats as a fresh
    // machine.
    plays("not-found", {"inactive"});
  }

  // Both files are overwritten, so the queue of ActiveStates starts over. With a single state the
  // script never deletes a line, and every show answers with that state.
  void plays(const std::string& load, const std::vector<std::string>& states) {
    write_file(dir_ / "load", load);
    std::string lines;
    for (const auto& s : states) lines += s + "\n";
    write_file(dir_ / "states", lines);
  }

  // Only the output is cleared, so out_ holds just this run's message while the call log keeps
  // growing across runs.
  std::expected<void, std::string> run(ServiceAction action) {
    out_.str("");
    return service_command(action, settings_, runner_, out_);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The unit file that install writes and uninstall removes; its presence in unit_dir is what
  // uninstall checks for.
  std::filesystem::path unit() const { return dir_ / "units" / "OvraAgent.service"; }

  TempDir dir_;
  ServiceCommandSettings settings_;
  infrastructure::SystemCommandRunner runner_;
  std::ostringstream out_;
  std::vector<std::chrono::milliseconds> slept_;
};

// The exact line each state query leaves in the call log; counting it shows how often the code
// polled.
const char* const kShow = "show -p LoadState,ActiveState OvraAgent.service";

TEST_F(ServiceCommands, InstallOnAFreshMachineWritesTheUnitAndStartsWithoutStopping) {
  ASSERT_TRUE(run(ServiceAction::Install));
  EXPECT_EQ(out_.str(), "Serviço OvraAgent instalado e iniciado.\n");
  // Install queries, reloads and enables, then queries again; since nothing runs, it starts
  // without sending a stop.
  EXPECT_EQ(calls(), (std::vector<std::string>{kShow, "daemon-reload", "enable OvraAgent.service",
                                               kShow, "start --no-block OvraAgent.service"}));
  EXPECT_EQ(read_file(unit()), service_unit_text("/opt/ovra/bin/ovra-agent").value());
  // The unit file must end up readable by all and writable only by its owner.
  EXPECT_EQ(std::filesystem::status(unit()).permissions(), std::filesystem::perms(0644));
}

TEST_F(ServiceCommands, InstallOverARunningServiceStopsWaitsAndRestarts) {
  // Trace: the first two shows read active, so the second leads to a stop. The polls then read
  // deactivating, deactivating and inactive, and only then is start sent.
  plays("loaded", {"active", "active", "deactivating", "deactivating", "inactive"});
  ASSERT_TRUE(run(ServiceAction::Install));
  EXPECT_EQ(out_.str(), "Serviço OvraAgent atualizado e reiniciado.\n");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{kShow, "daemon-reload", "enable OvraAgent.service", kShow,
                                      "stop --no-block OvraAgent.service", kShow, kShow, kShow,
                                      "start --no-block OvraAgent.service"}));
  // The first poll follows the stop at once; one pause after each poll that still runs.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(200))));
}

TEST_F(ServiceCommands, StopOfAStoppedServiceSendsNothing) {
  // failed counts as already stopped: after the two queries no stop is sent, and the result is
  // still success.
  plays("loaded", {"failed"});
  ASSERT_TRUE(run(ServiceAction::Stop));
  EXPECT_EQ(out_.str(), "Serviço OvraAgent parado.\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{kShow, kShow}));
}

TEST_F(ServiceCommands, StopGivesUpAfter75PollsAndUninstallRemovesAnyway) {
  plays("loaded", {"active"});
  auto stopped = run(ServiceAction::Stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "o serviço OvraAgent não parou em 15 s");
  EXPECT_EQ(slept_.size(), 75u);
  // Two queries, one stop, then 75 polls with a 200 ms sleep after each that still reads active:
  // 75 × 200 ms is the 15 s in the message.
  EXPECT_EQ(calls().size(), 2u + 1u + 75u);

  // Uninstall needs the unit file to exist. The states still read active, yet uninstall succeeds
  // and ends with disable, then daemon-reload.
  write_file(unit(), "old unit");
  std::filesystem::remove(dir_ / "calls");
  ASSERT_TRUE(run(ServiceAction::Uninstall));
  EXPECT_EQ(out_.str(), "Serviço OvraAgent removido.\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  const auto uninstall_calls = calls();
  ASSERT_GE(uninstall_calls.size(), 3u);
  EXPECT_EQ(uninstall_calls[uninstall_calls.size() - 2], "disable OvraAgent.service");
  EXPECT_EQ(uninstall_calls.back(), "daemon-reload");
}

TEST_F(ServiceCommands, StartDoesNotWaitAndRefusesARunningService) {
  plays("loaded", {"inactive"});
  ASSERT_TRUE(run(ServiceAction::Start));
  EXPECT_EQ(out_.str(), "Serviço OvraAgent iniciado.\n");
  // Start needs no polling; the non-blocking start is the last thing sent.
  EXPECT_EQ(calls().back(), "start --no-block OvraAgent.service");

  // An active unit makes start refuse rather than send anything.
  plays("loaded", {"active"});
  auto again = run(ServiceAction::Start);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "o serviço OvraAgent já está em execução");
}

TEST_F(ServiceCommands, ErrorsOfEachCommand) {
  struct Case {
    const char* name;
    ServiceAction action;
    std::string load;
    std::string fail_verb;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"uninstall of a missing service", ServiceAction::Uninstall, "not-found", "",
       "o serviço OvraAgent não está instalado"},
      {"start of a missing service", ServiceAction::Start, "not-found", "",
       "o serviço OvraAgent não está instalado"},
      {"stop of a missing service", ServiceAction::Stop, "not-found", "",
       "o serviço OvraAgent não está instalado"},
      {"systemctl refuses to enable", ServiceAction::Install, "not-found", "enable",
       "systemctl enable: Failed to enable unit: Access denied"},
      {"systemctl cannot answer", ServiceAction::Start, "loaded", "show",
       "systemctl show: Failed to enable unit: Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets load, states and both fail files, so one case's forced failure cannot leak
    // into the next.
    plays(c.load, {"inactive"});
    std::filesystem::remove(dir_ / "fail-enable");
    std::filesystem::remove(dir_ / "fail-show");
    if (!c.fail_verb.empty()) {
      // The script copies this text to stderr and exits 1. The error is expected as "systemctl
      // <verb>: " followed by that text without its newline.
      write_file(dir_ / ("fail-" + c.fail_verb), "Failed to enable unit: Access denied\n");
    }
    auto result = run(c.action);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // A failing action prints nothing.
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(ServiceCommands, WithoutRootNothingRuns) {
  // The root check comes before everything: for every action there is no systemctl call and no
  // unit file.
  settings_.is_root = [] { return false; };
  for (auto action : {ServiceAction::Install, ServiceAction::Uninstall, ServiceAction::Start,
                      ServiceAction::Stop}) {
    auto result = run(action);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Permissão negada (os error 13)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
  EXPECT_FALSE(std::filesystem::exists(unit()));
}

// The stop limit lies above the stop's own waits (10 s + 10 s joins, 60 s for a print, 10 s of
// runtime drain), with margin: below them, systemd would kill the agent in the middle of a print
// it is waiting for, and count the stop as a failure.
TEST(ServiceUnit, StartsTheProgramAsANotifyServiceAndRestartsItOnFailure) {
  EXPECT_EQ(service_unit_text("/usr/bin/ovra-agent").value(),
            "[Unit]\n"
            "Description=Agente de impressão do Ovra\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "# Restarts are never given up on, however often the agent fails.\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/bin/ovra-agent run --service\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "# A stop may wait 10 s for the tasks, 10 s for the control socket, 60 s for a "
            "print and\n"
            "# 10 s for the runtime's last work; past the 60 s the agent ends itself.\n"
            "TimeoutStopSec=120\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(ServiceCommands, UninstallOfAUnitWeDidNotWriteSaysItIsNotInstalled) {
  // systemd reports the unit as loaded, but no file exists in unit_dir. That counts as not
  // installed: one query, then refusal, with nothing disabled or removed.
  plays("loaded", {"active"});
  auto removed = run(ServiceAction::Uninstall);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "o serviço OvraAgent não está instalado");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(calls(), (std::vector<std::string>{kShow}));
}

TEST_F(ServiceCommands, InstallFromAPathSystemdRefusesWritesAndRunsNothing) {
  // A double quote is refused by the unit text, so install fails before writing the unit or
  // running systemctl.
  settings_.exe_path = [] { return std::filesystem::path("/opt/a\"b/ovra-agent"); };
  auto installed = run(ServiceAction::Install);
  ASSERT_FALSE(installed);
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
}

TEST(ServiceUnit, QuotesAndEscapesTheProgramPath) {
  const auto exec_line = [](const std::string& path) {
    const std::string text = service_unit_text(path).value();
    // 10 is the length of "ExecStart=", so the lambda returns the rest of that line.
    const auto start = text.find("ExecStart=") + 10;
    return text.substr(start, text.find('\n', start) - start);
  };
  // A path with a space or a semicolon is wrapped in double quotes.
  EXPECT_EQ(exec_line("/opt/Ovra Agent/ovra-agent"),
            "\"/opt/Ovra Agent/ovra-agent\" run --service");
  EXPECT_EQ(exec_line("/opt/a;b/ovra-agent"), "\"/opt/a;b/ovra-agent\" run --service");
  // `$` is never expanded in the program word; `%` is a specifier there.
  EXPECT_EQ(exec_line("/opt/100%/$HOME/ovra-agent"), "/opt/100%%/$HOME/ovra-agent run --service");
  // These characters are refused rather than escaped; a newline, for instance, would end the
  // ExecStart line early.
  for (const char* bad : {"/opt/a\nExecStartPre=/bin/evil", "/opt/a\"b", "/opt/a'b", "/opt/a\\b",
                          "/opt/a\tb", "/opt/a\x7f"}) {
    auto text = service_unit_text(bad);
    ASSERT_FALSE(text) << bad;
    EXPECT_TRUE(text.error().starts_with("o caminho do programa tem caracteres")) << text.error();
  }
}

}  // namespace
}  // namespace ovra::presentation
