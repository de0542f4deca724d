// Linked into every test program: while the tests run, a turn of a runtime's io thread that
// lasts longer than 200 ms (scaled for sanitizer builds) fails the test that is running, with the
// frames the io thread was in.

#include <gtest/gtest.h>

#include <chrono>

#include "ovra/runtime/io_watchdog.hpp"
#include "ovra/test_time_scale.hpp"

namespace {

class IoWatchEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    ovra::runtime::watch_io_turns(
        {ovra::build::test_limit(std::chrono::milliseconds(200)),
         [](const ovra::runtime::IoStall& stall) { ADD_FAILURE() << stall.text(); }});
  }
  void TearDown() override { ovra::runtime::watch_io_turns({}); }
};

[[maybe_unused]] ::testing::Environment* const kIoWatch =
    ::testing::AddGlobalTestEnvironment(new IoWatchEnvironment);

}  // namespace
