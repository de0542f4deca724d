/*
 * Runs a program with its standard output and error on pipes and reads both through poll. pump is
 * the only reader: it appends to out_ and err_ and drops each pipe at its end or on a read error.
 * read_line takes complete lines from out_, and wait drains both pipes to their end before
 * reaping, killing the child's group if the limit passes first. The result is cached in ended_, so
 * a later wait returns it and signal does nothing, and the destructor's zero limit kills a child
 * still running.
 */
#include "ovra/testing/piped_process.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace ovra::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed gives 0, so poll returns at once instead of blocking, which a negative
// timeout would do.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

PipedProcess::PipedProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::string& stdin_text) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.input = process::Input::Text;
  command.input_text = stdin_text;
  command.out = process::Output::Pipe;
  command.err = process::Output::Pipe;
  auto child = process::Child::start(command);
  // A program that cannot be started throws, carrying the start error and the program path.
  if (!child) {
    throw std::system_error(child.error(), std::generic_category(), "spawn " + program.string());
  }
  pid_ = child->pid();
  out_fd_ = child->take_stdout();
  err_fd_ = child->take_stderr();
  child_.emplace(std::move(*child));
}

PipedProcess::~PipedProcess() {
  if (!ended_) wait(std::chrono::milliseconds(0));
}

bool PipedProcess::pump(Clock::time_point deadline) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (const process::Fd* fd : {&out_fd_, &err_fd_}) {
    if (*fd) fds[count++] = pollfd{fd->get(), POLLIN, 0};
  }
  if (count == 0) return false;
  const int ready = ::poll(fds.data(), count, remaining_ms(deadline));
  // A timeout or a poll error returns false and ends the caller's loop; an interrupted poll counts
  // as progress, so callers simply retry until the deadline.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // The pipe is told apart by its descriptor number, since the two pollfd slots shift when one
    // pipe is already gone.
    const bool is_out = fds[i].fd == out_fd_.get();
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    // A read of 0 is the end of that output; any other error but EINTR also drops the pipe, so
    // wait's loop always ends.
    if (n > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      (is_out ? out_fd_ : err_fd_).reset();
    }
  }
  return true;
}

std::optional<std::string> PipedProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto end = out_.find('\n'); end != std::string::npos) {
      std::string line = out_.substr(0, end);
      out_.erase(0, end + 1);
      return line;
    }
    if (!out_fd_ || !pump(deadline)) return std::nullopt;
  }
}

void PipedProcess::signal(int signal_number) const {
  if (!ended_) ::kill(pid_, signal_number);
}

PipedProcess::Ended PipedProcess::wait(std::chrono::milliseconds limit) {
  if (ended_) return *ended_;
  const auto deadline = Clock::now() + limit;
  Ended ended;
  while (out_fd_ || err_fd_) {
    // Only a pump without progress past the deadline times out; a pump that read something keeps
    // the loop going even when late.
    if (!pump(deadline) && Clock::now() >= deadline) {
      ended.timed_out = true;
      child_->kill_group();
      break;
    }
  }
  // Both pipes are closed before reaping, also after a timeout, when unread output is given up.
  out_fd_.reset();
  err_fd_.reset();
  if (auto status = child_->reap()) {
    // A child ended by a signal reports code -1 and that signal; otherwise signal stays 0.
    ended.code = status->signal != 0 ? -1 : status->code;
    ended.signal = status->signal;
  }
  ended.out = std::move(out_);
  ended.err = std::move(err_);
  ended_ = ended;
  return ended;
}

}  // namespace ovra::testing
