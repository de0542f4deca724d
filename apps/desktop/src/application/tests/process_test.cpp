/*
 * Tests how child programs are run. run_process starts a Command, writes an optional input and
 * then closes it, reads both outputs together, and gives the exit status or a text naming why the
 * program could not start. ChildProcess::start keeps a started child: dropping it kills the
 * child's whole process group, and kill and wait each act only once. Scripts run through /bin/sh
 * -c.
 */
#include "ovra/desktop/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovra::desktop {
namespace {

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

// Whether the process behind `pidfd` ends within the guard limit.
bool ends(int pidfd) {
  // A pidfd becomes readable when its process ends; poll returns 1 then, or 0 after the 30-second
  // limit.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

TEST(RunProcess, ReadsBothOutputsWhateverTheirSizeAndGivesTheStatus) {
  // Far beyond a pipe's buffer on both streams: read one after the other this would hang.
  auto run = run_process(sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 200000u);
  // A child ended by a signal reports status -1 rather than an exit code.
  auto killed = run_process(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, -1);
}

TEST(RunProcess, GivesTheInputThenItsEndAndOtherwiseNothing) {
  auto echoed = run_process(sh("cat; echo fim"), std::string("linha\n"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "linha\nfim\n");
  auto none = run_process(sh("cat; echo fim"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "fim\n");
  // A child that never reads its input still ends.
  auto ignored = run_process(sh("exit 0"), std::string(4096, 'x'));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 0);
  EXPECT_FALSE(run_process(sh("cat"), std::string(4097, 'x')));
}

TEST(RunProcess, NamesAProgramThatCannotStart) {
  // The error is the system's text for the errno, followed by its number: ENOENT for a missing
  // path or a name not found on PATH, EACCES for a file that cannot be executed.
  const std::pair<Command, std::string> cases[] = {
      {Command{"/nonexistent/ovra-agent", {}}, "Arquivo ou diretório inexistente (os error 2)"},
      {Command{"ovra-no-such-program-on-path", {}},
       "Arquivo ou diretório inexistente (os error 2)"},
      {Command{"/dev/null", {}}, "Permissão negada (os error 13)"},
  };
  for (const auto& [command, error] : cases) {
    SCOPED_TRACE(command.program);
    auto run = run_process(command);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), error);
  }
}

TEST(ChildProcess, DroppingItKillsItsWholeGroup) {
  pid_t grandchild = 0;
  int pidfd = -1;
  {
    // The shell prints its background sleep's pid and then waits, so the sleep is a grandchild in
    // the child's group.
    auto child = ChildProcess::start(sh("sleep 600 & echo $!; wait"));
    ASSERT_TRUE(child) << child.error();
    const int out = child->take_stdout();
    std::string text;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(out);
    grandchild = static_cast<pid_t>(std::stoi(text));
    // A pidfd lets the test watch the grandchild, although it is not this process's child and
    // cannot be waited on.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0);  // still there
  }
  // Leaving the scope dropped the child; the grandchild must end as well, through the group kill.
  EXPECT_TRUE(ends(pidfd));
  ::close(pidfd);
}

TEST(ChildProcess, AKilledChildWaitsOnceAndNotAgain) {
  auto child = ChildProcess::start(sh("exec sleep 600"));
  ASSERT_TRUE(child);
  // The first kill succeeds and wait reaps the child with -1 for the signal. After that, kill
  // returns false and wait gives nothing, since the child is already gone.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait(), -1);
  EXPECT_FALSE(child->kill());
  EXPECT_FALSE(child->wait());
}

}  // namespace
}  // namespace ovra::desktop
