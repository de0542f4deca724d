#pragma once

// Another saver of the configuration, seen from a test: a lock held through a descriptor of its
// own (flock locks belong to the open file, so this stands for another process too) and a
// bounded check for an outcome another process brings about.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace ovra::infrastructure::testing {

class HeldFlock {
 public:
  explicit HeldFlock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;
  ~HeldFlock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Checks, a millisecond apart at most, until `done()` holds; false when `limit` passed first.
template <class Done>
bool until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 1);  // next check of a bounded readiness loop
  }
  return done();
}

}  // namespace ovra::infrastructure::testing
