// The test desktop's servers are tied to the test process: a test that aborts leaves none behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tied_child.hpp"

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
  // A guard only: the child normally ends at once.
  auto ended =
      child->process.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << "the child outlived its parent";
  EXPECT_EQ((*ended)->signal, SIGTERM);
}

}  // namespace
}  // namespace ovra::desktop::gtk::testing
