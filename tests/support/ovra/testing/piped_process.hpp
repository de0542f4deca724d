#pragma once

// A program run as a child for end-to-end tests of short commands whose output is read while
// they run (tests/e2e/child_process sends long runs to files instead): its standard input given
// up front, its output read as it comes (a line at a time, with a limit), signals sent by the
// test, and the end awaited with a limit. Waits are on the child's pipes and its exit, never on
// the wall clock alone; a child still running when the object goes is killed.
//
//   PipedProcess agent(bin / "ovra-agent", {"pair", "--json"});
//   auto first = agent.read_line(std::chrono::seconds(10));
//   agent.signal(SIGINT);
//   auto end = agent.wait(std::chrono::seconds(10));   // code, signal, out, err

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovra/process/child.hpp"

namespace ovra::testing {

class PipedProcess {
 public:
  struct Ended {
    int code = -1;   // exit code, when it exited
    int signal = 0;  // the signal that ended it, else 0
    bool timed_out = false;
    std::string out;  // what was not yet taken by read_line
    std::string err;
  };

  // Starts `program` with `args` (without the program name), the environment of this process,
  // `stdin_text` (at most 4 KiB) on its standard input, then its end, and its own process group.
  PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::string& stdin_text = "");
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next complete line of standard output, without its "\n"; nothing when the output ends
  // or `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  void signal(int signal_number) const;

  // Reads both outputs to their end and reaps the child. When `limit` passes first the child's
  // group is killed and `timed_out` is set.
  Ended wait(std::chrono::milliseconds limit);

 private:
  // Reads what is available from both outputs, waiting until `deadline` for something to come;
  // false once both have ended or the deadline passed with nothing.
  bool pump(std::chrono::steady_clock::time_point deadline);

  std::optional<process::Child> child_;
  pid_t pid_ = -1;
  process::Fd out_fd_;
  process::Fd err_fd_;
  std::string out_;
  std::string err_;
  std::optional<Ended> ended_;
};

}  // namespace ovra::testing
