#pragma once

// A watch on the io threads, for test builds. Nothing on an io thread may wait for the disk, the
// spooler, the network or a child: every other task of the agent waits behind it. Once armed, a
// thread of its own posts a probe to each thread inside Runtime::run() (or the thread of
// start()) every quarter of the limit, and reports a probe still waiting after the limit, with
// the frames the io thread was in at that moment.
//
//   runtime::watch_io_turns(200ms, [](const IoStall& stall) { ADD_FAILURE() << stall.text(); });
//
// Cheap: one post and a look at a clock per io thread and period. The frames come from a signal
// the io thread takes once a stall is found; a thread that cannot take it in time is reported
// without them.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovra::runtime {

struct IoStall {
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds waited{0};  // how long the probe had waited when found
  std::vector<std::string> frames;      // innermost first; empty when none could be taken
  // "io thread held for at least N ms (limit M ms):" and the frames, one a line.
  std::string text() const;
};

using IoStallHandler = std::function<void(const IoStall&)>;

struct IoWatch {
  std::chrono::milliseconds limit{0};
  IoStallHandler handler;  // empty: not watching
};

// Arms the watch with `watch` (an empty handler disarms it) and returns the one it replaces.
// Each stall is reported once, on the watch's thread.
IoWatch watch_io_turns(IoWatch watch);

namespace detail {

// Marks the calling thread as running `io` while it lives (Runtime's run()).
class WatchedIoThread {
 public:
  explicit WatchedIoThread(boost::asio::io_context& io);
  ~WatchedIoThread();
  WatchedIoThread(const WatchedIoThread&) = delete;
  WatchedIoThread& operator=(const WatchedIoThread&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace detail
}  // namespace ovra::runtime
