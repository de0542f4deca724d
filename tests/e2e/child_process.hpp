#pragma once

// A program started for a test, its output going to files, waited for through a pidfd so the
// test blocks on the child's end itself, never on a guessed delay.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ovra/process/child.hpp"

namespace ovra::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; standard output and error go to `out` and `err`.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& out, const std::filesystem::path& err);
  // Dropping it kills (SIGKILL) and reaps a child still running, with its group.

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status once the child has ended within `limit`; nothing when it still runs. A child
  // ended by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  std::optional<process::Child> child_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until `done` holds, checking it again after every change inside `folder` (inotify), up
// to `limit`; true when it holds.
bool wait_for_folder(const std::filesystem::path& folder, const std::function<bool()>& done,
                     std::chrono::milliseconds limit);

}  // namespace ovra::testing
