/*
 * Starts a test program with its output sent to files and waits on its end through the process
 * library, keeping the exit status once it is known. The status is stored on the first wait that
 * sees the end, and later calls to signal or wait_exit use it instead of the process.
 * wait_for_folder blocks on inotify changes in a folder and checks the caller's condition again
 * after each change.
 */
#include "child_process.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace ovra::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.out = process::Output::File;
  command.out_file = out;
  command.err = process::Output::File;
  command.err_file = err;
  auto child = process::Child::start(command);
  if (!child) throw std::runtime_error("spawn " + program.string());
  // Waiting depends on the pidfd, so a child started without one is refused here instead of
  // hanging a later wait.
  if (child->pidfd() < 0) throw std::runtime_error("pidfd_open");
  pid_ = child->pid();
  child_.emplace(std::move(*child));
}

void ChildProcess::signal(int number) const {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // after the status is known.
  if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto ended = child_->wait_until(std::chrono::steady_clock::now() + limit);
  if (!ended || !*ended) return std::nullopt;
  const process::Status status = **ended;
  // Shell convention: a child killed by SIGKILL (9) reports 128 + 9 = 137.
  status_ = status.signal != 0 ? 128 + status.signal : status.code;
  return status_;
}

bool wait_for_folder(const std::filesystem::path& folder, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is nothing to wait on, so the condition is checked once.
  if (fd < 0) return done();
  ::inotify_add_watch(
      fd, folder.c_str(),
      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked after the watch is added, so a change made before the watch is not missed.
  bool held = done();
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char buffer[4096];
      // Only the wake-up matters; the nonblocking descriptor is drained so the next poll waits for
      // new changes.
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    }
    held = done();
  }
  ::close(fd);
  return held;
}

}  // namespace ovra::testing
