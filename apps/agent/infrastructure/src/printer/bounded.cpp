#include "ovra/infrastructure/printer/bounded.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include "ovra/process/child.hpp"
#include "platform/child_env.hpp"

namespace ovra::infrastructure::printer {

using domain::IoError;
using domain::IoErrorKind;

std::string ExitStatus::to_string() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

bool inherited(std::string_view name, const std::vector<std::string>& inherit) {
  return std::any_of(inherit.begin(), inherit.end(), [&](std::string_view allowed) {
    if (allowed.ends_with('*')) {
      allowed.remove_suffix(1);
      return name.starts_with(allowed);
    }
    return name == allowed;
  });
}

namespace {

// The process groups of the children run_bounded has started and not reaped. A group leaves
// under the lock as its leader is reaped, so its id is never reused while listed here.
class RunningGroups {
 public:
  // Starts the child and lists its group under one lock: a kill_all can never fall between a
  // child starting and its group being listed.
  std::expected<process::Child, int> start_listed(const process::Command& launch) {
    const std::lock_guard lock(mutex_);
    auto child = process::Child::start(launch);
    if (child) groups_.insert(child->pid());
    return child;
  }
  // Reaps a child that has ended, its group leaving the list in the same step.
  std::expected<process::Status, int> reap(process::Child& child) {
    const std::lock_guard lock(mutex_);
    groups_.erase(child.pid());
    return child.reap();
  }
  void kill_and_reap(process::Child& child) {
    {
      const std::lock_guard lock(mutex_);
      groups_.erase(child.pid());
    }
    child.kill_group();
    (void)child.reap();
  }
  void kill_all() {
    const std::lock_guard lock(mutex_);
    for (const pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// Never destroyed: a run may still be under way on another thread while the process exits.
RunningGroups& running_groups() {
  static auto* groups = new RunningGroups;
  return *groups;
}

}  // namespace

std::expected<ExitStatus, IoError> run_bounded(const Command& command,
                                               std::chrono::milliseconds limit,
                                               bool keep_error_output) {
  process::Command launch;
  launch.program = command.program;
  launch.args = command.args;
  launch.env = detail::child_environment(
      command.env, [&](std::string_view name) { return inherited(name, command.inherit); });
  // Own process group, so the time limit can end the program and whatever it started.
  launch.group = process::Group::Own;
  launch.err = keep_error_output ? process::Output::Pipe : process::Output::Null;

  auto child = running_groups().start_listed(launch);
  if (!child) return std::unexpected(IoError::from_errno(child.error()));

  process::CollectOptions options;
  options.deadline = std::chrono::steady_clock::now() + limit;
  options.err_limit = kKeptErrorOutput;
  // The program's end is what counts: what it left running may hold its standard error.
  options.until_outputs_close = false;
  options.reap = false;
  auto finished = child->collect(options);
  if (!finished) {
    running_groups().kill_and_reap(*child);
    if (finished.error() != ETIMEDOUT)
      return std::unexpected(IoError::from_errno(finished.error()));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return std::unexpected(
        IoError::make(IoErrorKind::TimedOut, "não terminou em " + std::to_string(secs) + " s"));
  }
  auto status = running_groups().reap(*child);
  if (!status) return std::unexpected(IoError::from_errno(status.error()));
  ExitStatus exit;
  exit.code = status->code;
  exit.signal = status->signal;
  exit.error_output = std::move(finished->err);
  return exit;
}

void kill_running_groups() { running_groups().kill_all(); }

}  // namespace ovra::infrastructure::printer
