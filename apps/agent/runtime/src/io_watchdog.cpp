#include "ovra/runtime/io_watchdog.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace ovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 48;
// How long a found stall waits for the io thread to take the signal that samples its frames.
constexpr auto kSampleWait = std::chrono::milliseconds(500);

// The io thread's frames, written by the signal handler only while `sampling` is 1.
std::atomic<int> sampling{0};  // 0 idle, 1 asked, 2 taken
void* sampled[kMaxFrames];
int sampled_depth = 0;

int sample_signal() { return SIGRTMIN + 4; }

void take_sample(int) {
  if (sampling.load() != 1) return;
  sampled_depth = ::backtrace(sampled, kMaxFrames);
  sampling.store(2);
}

// "module(mangled+0x1f) [0x…]" with the name demangled when it can be.
std::string readable(const char* symbol) {
  std::string text(symbol);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return text;
  std::string out = text.substr(0, open + 1) + name + text.substr(plus);
  std::free(name);
  return out;
}

// What the kernel says of a thread: time on a CPU and time runnable but waiting for one (both
// ns; zero where it does not say), and whether it is runnable now. A loaded machine delays the io
// thread without anything holding it; that time is not a stall.
struct CpuTimes {
  std::uint64_t ran = 0;
  std::uint64_t queued = 0;
  bool runnable = false;
};

CpuTimes cpu_times(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  CpuTimes out;
  std::ifstream stats(task + "/schedstat");
  if (!(stats >> out.ran >> out.queued)) out = {};
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  out.runnable =
      name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'R';
  return out;
}

}  // namespace

struct detail::WatchedIoThread::Entry {
  boost::asio::io_context* io = nullptr;
  pthread_t thread{};
  pid_t tid = 0;
  // When the probe still waiting was posted (steady ticks); 0: none waiting.
  std::atomic<Clock::rep> posted{0};
  // The thread's CPU times when that probe was posted.
  CpuTimes at_post;
  bool reported = false;
};

namespace {

using Entry = detail::WatchedIoThread::Entry;

class Watch {
 public:
  // Never destroyed, its thread never joined: a process forked by a test (a death test) has
  // no such thread, and its exit must not wait for one.
  static Watch& instance() {
    static Watch* const watch = new Watch;
    return *watch;
  }

  IoWatch arm(IoWatch next) {
    std::unique_lock lock(mu_);
    IoWatch previous{limit_, std::move(handler_)};
    limit_ = next.limit;
    handler_ = std::move(next.handler);
    if (!entries_.empty()) start_locked();
    changed_.notify_all();
    return previous;
  }

  void add(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    start_locked();
  }

  void remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    std::erase(entries_, entry);
  }

 private:
  Watch() = default;

  // The watch's thread starts with the first io thread it watches, not when it is armed: a
  // process that forks before it runs an io thread (a death test) then forks with one thread.
  void start_locked() {
    if (!handler_ || started_) return;
    struct sigaction action {};
    action.sa_handler = take_sample;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(sample_signal(), &action, nullptr);
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside the signal handler
    // A fork while the watch holds its lock would leave the child's copy locked for good.
    ::pthread_atfork([] { Watch::instance().mu_.lock(); }, [] { Watch::instance().mu_.unlock(); },
                     [] { Watch::instance().mu_.unlock(); });
    std::thread([this] { run(); }).detach();
    started_ = true;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!handler_) {
        changed_.wait(lock);
        continue;
      }
      const auto period = std::max<Clock::duration>(limit_ / 4, std::chrono::milliseconds(5));
      changed_.wait_for(lock, period);
      if (!handler_) continue;
      const auto now = Clock::now();
      for (const auto& entry : entries_) {
        const Clock::rep posted = entry->posted.load();
        if (posted == 0) {
          entry->posted.store(now.time_since_epoch().count());
          entry->at_post = cpu_times(entry->tid);
          entry->reported = false;
          boost::asio::post(*entry->io, [entry] { entry->posted.store(0); });
          continue;
        }
        const auto waited = now - Clock::time_point(Clock::duration(posted));
        if (entry->reported || waited <= limit_) continue;
        // The kernel counts a wait for a CPU once it ends: a runnable thread that has hardly run
        // since the probe may be waiting still, and is looked at again at the next period.
        const CpuTimes times = cpu_times(entry->tid);
        const auto since = [](std::uint64_t now_ns, std::uint64_t then_ns) {
          return std::chrono::nanoseconds(now_ns > then_ns ? now_ns - then_ns : 0);
        };
        if (waited - since(times.queued, entry->at_post.queued) <= limit_) continue;
        if (times.runnable && since(times.ran, entry->at_post.ran) < limit_ / 2) continue;
        entry->reported = true;
        // Still under the lock: the entry's thread cannot leave run() meanwhile.
        IoStall stall{limit_, std::chrono::duration_cast<std::chrono::milliseconds>(waited),
                      frames_of(entry->thread)};
        const IoStallHandler handler = handler_;
        lock.unlock();
        handler(stall);
        lock.lock();
        break;  // the entries may have changed meanwhile
      }
    }
  }

  static std::vector<std::string> frames_of(pthread_t thread) {
    sampling.store(1);
    if (::pthread_kill(thread, sample_signal()) != 0) {
      sampling.store(0);
      return {};
    }
    const auto until = Clock::now() + kSampleWait;
    while (sampling.load() != 2 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> frames;
    if (sampling.load() == 2) {
      char** symbols = ::backtrace_symbols(sampled, sampled_depth);
      // The first frames are the handler's own and the signal's trampoline.
      for (int i = 2; symbols != nullptr && i < sampled_depth; ++i) {
        frames.push_back(readable(symbols[i]));
      }
      std::free(static_cast<void*>(symbols));
    }
    sampling.store(0);
    return frames;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::milliseconds limit_{0};
  IoStallHandler handler_;
  std::vector<std::shared_ptr<Entry>> entries_;
  bool started_ = false;
};

}  // namespace

std::string IoStall::text() const {
  std::string out = "io thread held for at least " + std::to_string(waited.count()) +
                    " ms (limit " + std::to_string(limit.count()) + " ms):";
  if (frames.empty()) out += "\n  (frames not taken)";
  for (const auto& frame : frames) out += "\n  " + frame;
  return out;
}

IoWatch watch_io_turns(IoWatch watch) { return Watch::instance().arm(std::move(watch)); }

detail::WatchedIoThread::WatchedIoThread(boost::asio::io_context& io)
    : entry_(std::make_shared<Entry>()) {
  entry_->io = &io;
  entry_->thread = ::pthread_self();
  entry_->tid = ::gettid();
  Watch::instance().add(entry_);
}

detail::WatchedIoThread::~WatchedIoThread() { Watch::instance().remove(entry_); }

}  // namespace ovra::runtime
