// The test desktop's servers are tied to the test process: a test that aborts leaves none behind.

#include "session_helper.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace ovra::desktop::gtk::testing {
namespace {

// The kernel sends the signal when the thread that spawned the child ends, as it does for
// every thread when the process is killed; a thread of its own is a parent that can die here.
TEST(TiedChild, GoesAwayWhenItsParentDies) {
  std::optional<TiedChild> child;
  std::thread parent([&child] {
    child = spawn_tied({"/bin/sh", "-c", "echo started >&3; exec sleep 600"});
  });
  parent.join();
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->line, "started");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  // A guard only: the child normally ends at once.
  const int ready = ::poll(&ended, 1, 30'000);
  ::close(pidfd);
  if (ready != 1) ::kill(child->pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(ready, 1) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace ovra::desktop::gtk::testing
