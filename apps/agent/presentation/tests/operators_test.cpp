/*
 * Tests the operators command, which makes sure a user belongs to the operators group. It takes
 * the user from the --user flag or else from the console session, and rejects a name that looks
 * like an option. It creates the group with groupadd if it is missing and adds the user with
 * usermod unless they are already a member, reporting each failure as one message. Fakes record
 * every program run so tests can compare exact command lines. Other tests check how the
 * logind-backed console source reads seat0's session and which terminal lines count as local, and
 * one root-only test uses the real tools.
 */
#include "ovra/presentation/commands/operators.hpp"

#include <unistd.h>

#include <sstream>

#include "cli_test_support.hpp"
#include "gtest/gtest.h"
#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/groups.hpp"

namespace ovra::presentation {
namespace {

using infrastructure::ProgramRun;
using testing::FakeRunner;

using testing::FakeConsole;
using testing::FakeGroups;

// member is optional. nullopt stands for a membership lookup that gave no answer, and in that case
// usermod still runs.
struct PrepareCase {
  const char* name;
  std::optional<std::string> flag_user;
  std::optional<std::string> console_user;
  bool group_exists;
  std::optional<bool> member;
  std::map<std::string, ProgramRun> answers;
  std::vector<std::vector<std::string>> expected_runs;  // program name then arguments
  std::string expected_error;                           // empty: success
};

// Reduces each recorded call to the program's file name followed by its arguments, so expectations
// don't depend on where a tool lives. A call to groupadd given by full path with --system --
// ovra-operadores becomes groupadd, --system, --, ovra-operadores.
std::vector<std::vector<std::string>> runs_of(const FakeRunner& runner) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& call : runner.calls) {
    std::vector<std::string> run{std::filesystem::path(call.program).filename().string()};
    run.insert(run.end(), call.args.begin(), call.args.end());
    runs.push_back(run);
  }
  return runs;
}

TEST(Prepare, CreatesTheGroupAddsTheUserAndReportsEachFailure) {
  // The -- before each name keeps a group or user name from being read as an option.
  const std::vector<std::string> groupadd{"groupadd", "--system", "--", "ovra-operadores"};
  const std::vector<std::string> usermod_ana{"usermod", "-a", "-G", "ovra-operadores", "--", "ana"};
  // Runs happen in order: groupadd only when the group is missing, usermod only when the user is
  // not a member, and nothing without a valid user name. A failing tool stops the command with its
  // stderr trimmed, or with the exit code when stderr is empty. Invalid bytes in stderr become
  // replacement characters.
  const std::vector<PrepareCase> cases = {
      {"console user, group missing",
       std::nullopt,
       "ana",
       false,
       false,
       {},
       {groupadd, usermod_ana},
       ""},
      {"--user wins over the console",
       "bia",
       "ana",
       true,
       false,
       {},
       {{"usermod", "-a", "-G", "ovra-operadores", "--", "bia"}},
       ""},
      {"already a member: nothing runs", "ana", std::nullopt, true, true, {}, {}, ""},
      {"nobody at the console",
       std::nullopt,
       std::nullopt,
       false,
       false,
       {},
       {},
       "nenhum usuário na sessão do console; use --user"},
      {"a name that looks like an option",
       "-G",
       std::nullopt,
       false,
       false,
       {},
       {},
       "nome de usuário inválido: '-G'"},
      {"groupadd refused",
       "ana",
       std::nullopt,
       false,
       false,
       {{"groupadd", ProgramRun{10, 0, "", "  groupadd: Permission denied.\n"}}},
       {groupadd},
       "não criou o grupo ovra-operadores: groupadd: Permission denied."},
      {"usermod refused, its text made UTF-8",
       "ana",
       std::nullopt,
       true,
       false,
       {{"usermod", ProgramRun{6, 0, "", "usu\xe1rio ana n\xe3o existe\n"}}},
       {usermod_ana},
       "não incluiu ana em ovra-operadores: usu\xEF\xBF\xBDrio ana n\xEF\xBF\xBDo existe"},
      {"usermod failing silently",
       "ana",
       std::nullopt,
       true,
       std::nullopt,
       {{"usermod", ProgramRun{1, 0, "", ""}}},
       {usermod_ana},
       "não incluiu ana em ovra-operadores: exit code: 1"},
  };
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.answers = c.answers;
    FakeGroups groups;
    groups.exists = c.group_exists;
    groups.member = c.member;
    FakeConsole console;
    console.user = c.console_user;
    // The group field is left out here, and the expected runs name ovra-operadores.
    OperatorsTools tools{.runner = runner, .groups = groups, .console = console};
    std::ostringstream out;
    auto result = operators_command(c.flag_user, false, tools, out);
    EXPECT_EQ(runs_of(runner), c.expected_runs);
    // On success a confirmation line is printed. On failure the error is only returned and nothing
    // is written to out.
    if (c.expected_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_NE(out.str().find(" incluído no grupo \"ovra-operadores\".\n"), std::string::npos);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected_error);
      EXPECT_EQ(out.str(), "");
    }
  }
}

// The json flag switches the single success line from text to compact JSON with sorted keys.
TEST(Prepare, PrintsOneLineOfTextOrCompactJson) {
  FakeRunner runner;
  FakeGroups groups;
  groups.exists = true;
  FakeConsole console;
  OperatorsTools tools{.runner = runner, .groups = groups, .console = console};
  std::ostringstream text, json;
  ASSERT_TRUE(operators_command(std::string("joão"), false, tools, text));
  ASSERT_TRUE(operators_command(std::string("joão"), true, tools, json));
  EXPECT_EQ(text.str(), "joão incluído no grupo \"ovra-operadores\".\n");
  EXPECT_EQ(json.str(),
            "{\"event\":\"prepared\",\"group\":\"ovra-operadores\",\"user\":\"joão\"}\n");
}

// The console user is the Name of seat0's active session, and only when Class is user and Remote
// is no. The order of the properties doesn't matter, and an empty Name counts as nobody. Both
// loginctl queries run, in this order, in every case.
TEST(ConsoleSession, OnlyALocalUserSessionOnSeat0Counts) {
  const std::vector<std::string> seat{"loginctl", "show-seat",     "seat0",
                                      "-p",       "ActiveSession", "--value"};
  const std::vector<std::string> session{"loginctl", "show-session", "c2", "-p",    "Name",
                                         "-p",       "Class",        "-p", "Remote"};
  struct Case {
    const char* name;
    std::string properties;  // logind's answer about session c2
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a person signed in", "Name=ana\nClass=user\nRemote=no\n", "ana"},
      {"properties in logind's own order", "Remote=no\nName=bia\nClass=user\n", "bia"},
      {"the login screen of gdm", "Name=Debian-gdm\nClass=greeter\nRemote=no\n", std::nullopt},
      {"the login screen of lightdm", "Name=lightdm\nClass=greeter\nRemote=no\n", std::nullopt},
      {"a remote session", "Name=ana\nClass=user\nRemote=yes\n", std::nullopt},
      {"a lock screen", "Name=ana\nClass=lock-screen\nRemote=no\n", std::nullopt},
      {"no name", "Name=\nClass=user\nRemote=no\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // The fake answers by exact argument list, so the queries must match these command lines word
    // for word.
    runner.replies[seat] = ProgramRun{0, 0, "c2\n", ""};
    runner.replies[session] = ProgramRun{0, 0, c.properties, ""};
    infrastructure::LogindConsoleSession session_source(runner, "/usr/bin/loginctl");
    EXPECT_EQ(session_source.console_user(), c.expected);
    EXPECT_EQ(runs_of(runner), (std::vector<std::vector<std::string>>{seat, session}));
  }
}

TEST(Prepare, TheLoginScreenIsNobodyAtTheConsole) {
  FakeRunner runner;
  runner.replies[{"loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"}] =
      ProgramRun{0, 0, "c1\n", ""};
  runner.replies[{"loginctl", "show-session", "c1", "-p", "Name", "-p", "Class", "-p", "Remote"}] =
      ProgramRun{0, 0, "Name=Debian-gdm\nClass=greeter\nRemote=no\n", ""};
  infrastructure::LogindConsoleSession console(runner, "/usr/bin/loginctl");
  FakeGroups groups;
  OperatorsTools tools{.runner = runner, .groups = groups, .console = console};
  std::ostringstream out;
  // With no --user and a greeter at the console, the command fails before any group tool runs.
  auto result = operators_command(std::nullopt, false, tools, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "nenhum usuário na sessão do console; use --user");
  EXPECT_EQ(runs_of(runner).size(), 2u);  // only the two questions to logind
}

// A local line is tty followed by a number, or a colon followed by a display number.
// Pseudo-terminals, serial ttyS lines, a bare tty or colon, an empty line and console do not
// count.
TEST(ConsoleSession, OnlyVirtualConsolesAndLocalDisplaysCount) {
  for (const char* line : {"tty1", "tty12", ":0", ":1"}) {
    EXPECT_TRUE(infrastructure::is_local_console_line(line)) << line;
  }
  for (const char* line : {"pts/0", "tty", "ttyS0", ":", "", "console"}) {
    EXPECT_FALSE(infrastructure::is_local_console_line(line)) << line;
  }
}

// Creates a real group and membership on this machine, and removes the group afterwards.
TEST(Prepare, RootCreatesAUniqueGroupAndAddsAUserOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The pid in the name keeps runs from colliding with each other or with an existing group.
  const std::string group = "ovra-test-" + std::to_string(::getpid());
  infrastructure::SystemCommandRunner runner;
  infrastructure::SystemGroupDatabase groups;
  FakeConsole console;
  console.user = "root";
  OperatorsTools tools{.runner = runner, .groups = groups, .console = console, .group = group};
  // Deletes the group in its destructor, so it is removed even when an ASSERT returns early.
  struct RemoveGroup {
    std::string name;
    ~RemoveGroup() { (void)infrastructure::run_program("/usr/sbin/groupdel", {"--", name}); }
  } remove{group};

  ASSERT_FALSE(groups.group_exists(group));
  auto first = ensure_operators_group("root", tools);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(groups.group_exists(group));
  EXPECT_EQ(groups.user_in_group("root", group), std::optional<bool>(true));
  // Running again for a user already in the group must still succeed.
  auto again = ensure_operators_group("root", tools);
  EXPECT_TRUE(again) << again.error();
  // user_in_group answers false for a real non-member and nullopt for an unknown user.
  EXPECT_EQ(groups.user_in_group("nobody", group), std::optional<bool>(false));
  EXPECT_EQ(groups.user_in_group("no-such-user-xyz", group), std::nullopt);
}

}  // namespace
}  // namespace ovra::presentation
