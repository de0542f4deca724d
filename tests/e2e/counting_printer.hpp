#pragma once

// A loopback printer for the end-to-end tests that knows how many connections are still open,
// so a test can wait until everything a killed agent had sent has arrived, and that can hold
// its connections unread, so a print stays under way until the test lets it end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovra::testing {

class CountingPrinter {
 public:
  CountingPrinter();
  ~CountingPrinter();
  CountingPrinter(const CountingPrinter&) = delete;
  CountingPrinter& operator=(const CountingPrinter&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits until `done` holds over the bytes of every closed connection, in order of closing,
  // and the number of connections still open.
  bool wait(const std::function<bool(const std::vector<std::string>&, std::size_t open)>& done,
            std::chrono::milliseconds limit);
  // Once the sender is gone: waits until every connection it made, accepted or still queued,
  // has been read to its end. A connection the kernel completed before the sender died may
  // still wait in the accept queue with its label.
  bool settle(std::chrono::milliseconds limit);
  std::vector<std::string> printed();

  // While held, connections are taken in but not read: a sender whose data outgrows the socket
  // buffers blocks until release().
  void hold();
  void release();

 private:
  void serve();
  void command(char c);

  static constexpr char kStop = 0;
  static constexpr char kSettle = 1;
  static constexpr char kRelease = 2;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, std::string> open_;  // written by the serving thread only, under mu_
  std::vector<std::string> printed_;
  bool held_ = false;                   // guarded by mu_
  std::uint64_t settle_requested_ = 0;  // guarded by mu_
  std::uint64_t settled_ = 0;           // guarded by mu_
  std::thread thread_;
};

// A label larger than what the loopback socket buffers take in, so its print blocks while the
// printer holds it; within the download limit.
inline std::string slow_label() { return "^XA^FD" + std::string(16u << 20, 'x') + "^FS^XZ"; }

}  // namespace ovra::testing
