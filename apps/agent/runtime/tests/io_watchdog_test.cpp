#include "ovra/runtime/io_watchdog.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ovra/runtime/runtime.hpp"
#include "ovra/test_time_scale.hpp"

namespace ovra::runtime::testing {

// Holds the io thread until the watch has reported it: what a handler waiting on a slow peer does.
// Not in an anonymous namespace, so the report can name it.
void hold_io_thread_until(std::mutex& mu, std::condition_variable& cv,
                          const std::optional<IoStall>& stall) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stall.has_value(); });
}

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = build::test_limit(std::chrono::milliseconds(50));

class IoWatchdog : public ::testing::Test {
 protected:
  IoWatchdog() {
    previous_ = watch_io_turns({kLimit, [this](const IoStall& found) {
                                  std::lock_guard lock(mu_);
                                  if (!stall_) stall_ = found;
                                  cv_.notify_all();
                                }});
  }
  ~IoWatchdog() override {
    watch_io_turns(std::move(previous_));
    rt_.shutdown();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<IoStall> stall_;
  IoWatch previous_;
  Runtime rt_{1};
};

TEST_F(IoWatchdog, AHeldIoThreadIsReportedWithTheFunctionHoldingIt) {
  rt_.start();
  boost::asio::post(rt_.executor(), [this] { hold_io_thread_until(mu_, cv_, stall_); });
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, build::test_limit(30s), [&] { return stall_.has_value(); }));
  EXPECT_EQ(stall_->limit, kLimit);
  EXPECT_GE(stall_->waited, kLimit);
  const std::string text = stall_->text();
  EXPECT_NE(text.find("hold_io_thread_until"), std::string::npos) << text;
}

TEST_F(IoWatchdog, ABusyIoThreadOfShortTurnsIsNotReported) {
  rt_.start();
  // Short handlers one after another for several periods of the watch: each probe gets its turn.
  std::promise<void> done;
  auto finished = done.get_future();
  const auto until = std::chrono::steady_clock::now() + 6 * kLimit;
  std::function<void()> step = [&] {
    if (std::chrono::steady_clock::now() >= until) {
      done.set_value();
      return;
    }
    boost::asio::post(rt_.executor(), step);
  };
  boost::asio::post(rt_.executor(), step);
  ASSERT_EQ(finished.wait_for(build::test_limit(30s)), std::future_status::ready);
  std::lock_guard lock(mu_);
  EXPECT_FALSE(stall_.has_value()) << stall_->text();
}

// A loaded machine keeps the io thread waiting for a CPU with nothing holding it: the io thread is
// made the lowest priority on one CPU beside threads that never yield it.
TEST_F(IoWatchdog, AnIoThreadWaitingForACpuIsNotReported) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  constexpr auto kCpus = static_cast<std::size_t>(CPU_SETSIZE);
  std::size_t cpu = 0;
  while (cpu < kCpus && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, kCpus);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  rt_.start();
  std::promise<void> lowered;
  boost::asio::post(rt_.executor(), [&] {
    sched_param none{};
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
    lowered.set_value();
  });
  lowered.get_future().wait();

  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&] {
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::this_thread::sleep_for(12 * kLimit);  // the load itself: the watch looks meanwhile
  spin = false;
  for (auto& t : spinners) t.join();

  std::promise<void> restored;
  boost::asio::post(rt_.executor(), [&] {
    sched_param none{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &none);
    ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
    restored.set_value();
  });
  ASSERT_EQ(restored.get_future().wait_for(build::test_limit(30s)), std::future_status::ready);
  std::lock_guard lock(mu_);
  EXPECT_FALSE(stall_.has_value()) << stall_->text();
}

}  // namespace
}  // namespace ovra::runtime::testing
