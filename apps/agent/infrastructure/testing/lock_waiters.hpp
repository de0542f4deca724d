#pragma once

// Seeing, from outside, that a process is blocked on an flock: /proc/locks lists every waiter
// with "->", its pid and the file's inode.

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ovra::infrastructure::testing {

inline bool waits_for_flock(pid_t pid, const std::filesystem::path& lock_file) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return false;
  const std::string inode = std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, type, mode, access, owner, device;
    fields >> id >> arrow >> type >> mode >> access >> owner >> device;
    if (arrow != "->" || type != "FLOCK" || owner != std::to_string(pid)) continue;
    if (device.substr(device.rfind(':') + 1) == inode) return true;
  }
  return false;
}

// Checks, a millisecond apart at most, until `pid` waits for the lock or `settled()` holds (the
// outcome that shows there was nothing to wait for). True when the process waits; false when
// `settled` came first or `limit` passed.
template <class Settled>
bool until_waiting_for_flock(pid_t pid, const std::filesystem::path& lock_file, Settled settled,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waits_for_flock(pid, lock_file)) return true;
    if (settled()) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 1);  // next check of a bounded readiness loop
  }
  return false;
}

}  // namespace ovra::infrastructure::testing
