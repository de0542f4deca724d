/*
 * Tests how the update-apply helper is started and how its failures are reported. When systemd is
 * running, spawn_update_apply hands the staged program and its arguments to systemd-run through
 * the command runner, inside a transient unit. start_update_apply finds the current executable
 * through a callback; any failure becomes an error log and a false result. Without systemd, the
 * helper is started directly: it must not be a child of the test process, must run in another
 * session, must have stderr on /dev/null and must not inherit stray descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "fake_command_runner.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

using log::Level;
using log::testing::CaptureLogs;
using testing::FakeRunner;
using testing::read_fifo;
using testing::TempDir;
using testing::write_file;

// systemd-run only needs to exist as an executable file: FakeRunner records the call instead of
// running it.
TEST(SpawnUpdateApply, ThroughATransientUnitOfItsOwn) {
  TempDir dir;
  write_file(dir / "systemd-run", "", true);
  auto runner = std::make_shared<FakeRunner>();
  HelperLaunch launch{
      .systemd_run = dir / "systemd-run", .systemd_running = [] { return true; }, .runner = runner};
  ASSERT_TRUE(spawn_update_apply(launch, "/d/updates/ovra-agent-0.4.0", "/opt/ovra/ovra-agent",
                                 "/d", "0.4.0"));
  ASSERT_EQ(runner->calls.size(), 1u);
  const auto& args = runner->calls[0].args;
  // The 15 arguments are 3 flags, the --unit option, "--", the program and its 10 arguments.
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"--no-block", "--collect", "--quiet"}));
  // Only the unit name's prefix is fixed; whatever follows it is not checked.
  EXPECT_TRUE(args[3].starts_with("--unit=ovra-update-apply-")) << args[3];
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 4, args.end()),
      (std::vector<std::string>{"--", "/d/updates/ovra-agent-0.4.0", "update-apply", "--staged",
                                "/d/updates/ovra-agent-0.4.0", "--target", "/opt/ovra/ovra-agent",
                                "--data-dir", "/d", "--version", "0.4.0"}));

  // systemd-run exits with 1 and a line on stderr. The logged error joins the program name and
  // that line, without the trailing newline.
  ProgramRun refused;
  refused.code = 1;
  refused.err = "Failed to start transient service unit: Unit exists.\n";
  runner->answers["systemd-run"] = refused;
  CaptureLogs logs;
  EXPECT_FALSE(start_update_apply(launch, "/d/updates/ovra-agent-0.4.0", "/d", "0.4.0",
                                  [] { return std::filesystem::path("/opt/ovra/ovra-agent"); }));
  const auto* failed = logs.find(Level::error, "falha ao iniciar o processo de atualização");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->target, "ovra_infrastructure::update");
  EXPECT_EQ(failed->field("error"),
            "systemd-run: Failed to start transient service unit: Unit exists.");
}

// The helper runs detached from the test, so the FIFO is the only way to wait for its report.
// Opening it blocks until the script writes.
TEST(SpawnUpdateApply, WithoutSystemdTheHelperIsDetachedByADoubleFork) {
  TempDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The helper reports its arguments, its own /proc stat line and its standard output.
  write_file(dir / "ovra-agent-0.4.0",
             "#!/bin/sh\n{ echo \"$*\"; cat /proc/$$/stat; echo; readlink /proc/$$/fd/2; "
             "[ -e /proc/$$/fd/60 ] && echo leaked; } > '" +
                 fifo.string() + "'\n",
             true);
  // dup2 leaves descriptor 60 without close-on-exec, so only the launcher's own closing keeps it
  // from the helper; a leak shows up as "leaked" in the report.
  const int leak = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a careless open
  ASSERT_GE(::dup2(leak, 60), 0);
  ::close(leak);
  // Whether or not the systemd-run file exists, systemd is not running, so the direct path must be
  // taken and the runner must see no call.
  for (const bool have_binary : {false, true}) {
    SCOPED_TRACE(have_binary);
    if (have_binary) write_file(dir / "systemd-run", "", true);
    auto runner = std::make_shared<FakeRunner>();
    HelperLaunch launch{.systemd_run = dir / "systemd-run",
                        .systemd_running = [] { return false; },
                        .runner = runner};
    ASSERT_TRUE(start_update_apply(launch, dir / "ovra-agent-0.4.0", dir / "data", "0.4.0",
                                   [] { return std::filesystem::path("/opt/ovra/ovra-agent"); }));
    const std::string report = read_fifo(fifo, std::chrono::seconds(20));
    EXPECT_TRUE(runner->calls.empty());
    // Splits the report into lines. The stat line ends with its own newline and the script's echo
    // adds an empty line, so the readlink output of fd 2 is the fourth line.
    const auto lines = [&] {
      std::vector<std::string> out;
      std::size_t start = 0;
      while (start < report.size()) {
        const auto end = report.find('\n', start);
        out.push_back(report.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return out;
    }();
    ASSERT_GE(lines.size(), 3u) << report;
    EXPECT_EQ(lines[0], "update-apply --staged " + (dir / "ovra-agent-0.4.0").string() +
                            " --target /opt/ovra/ovra-agent --data-dir " + (dir / "data").string() +
                            " --version 0.4.0");
    // pid (comm) state ppid pgrp session ...
    const std::string stat = lines[1].substr(lines[1].rfind(')') + 2);
    long ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    // After the last ')', which closes a command name that may hold spaces, the fields are state,
    // ppid, pgrp and session.
    ASSERT_EQ(std::sscanf(stat.c_str(), "%c %ld %ld %ld", &state, &ppid, &pgrp, &session), 4);
    EXPECT_NE(ppid, static_cast<long>(::getpid()));  // not our child: nothing to reap
    // A different session means the helper called setsid, or something equivalent, after the fork.
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_EQ(lines[3], "/dev/null");
    EXPECT_EQ(report.find("leaked"), std::string::npos);
  }
  ::close(60);
}

// systemd_run points at a missing file and systemd is not running. The staged program does not
// exist, so the direct start fails and the log carries the system's text for ENOENT with its code.
TEST(SpawnUpdateApply, FailuresToStartAreLoggedAndReported) {
  TempDir dir;
  HelperLaunch launch{.systemd_run = dir / "none",
                      .systemd_running = [] { return false; },
                      .runner = std::make_shared<FakeRunner>()};
  CaptureLogs logs;
  EXPECT_FALSE(start_update_apply(launch, dir / "deleted-after-staging", dir.path(), "0.4.0",
                                  [] { return std::filesystem::path("/opt/ovra/ovra-agent"); }));
  const auto* failed = logs.find(Level::error, "falha ao iniciar o processo de atualização");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("error"), "Arquivo ou diretório inexistente (os error 2)");

  // The callback fails to find the current executable. That is logged as its own error, and
  // nothing is started.
  EXPECT_FALSE(start_update_apply(launch, dir / "x", dir.path(), "0.4.0", [] {
    return std::expected<std::filesystem::path, domain::IoError>(
        std::unexpected(domain::IoError::from_errno(ENOENT)));
  }));
  const auto* lost = logs.find(Level::error, "não achei o executável atual");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->target, "ovra_infrastructure::update");
}

}  // namespace
}  // namespace ovra::infrastructure
