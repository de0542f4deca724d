#pragma once

// A stand-in for systemctl that supervises a real process: `start` runs the unit's program
// (`<target> run --service`) in the background, `stop` sends it SIGTERM, `show` reports
// `activating` until the program said it is ready, `active` while it lives, `failed` or
// `inactive` once it is gone. The programs are shell scripts that play an agent of one version.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "temp_files.hpp"

namespace ovra::presentation::testing {

class FakeServiceManager {
 public:
  // `state` holds the manager's files; `target` is the program the unit starts.
  FakeServiceManager(std::filesystem::path state, std::filesystem::path target)
      : state_(std::move(state)), target_(std::move(target)) {
    std::filesystem::create_directories(state_);
    infrastructure::testing::write_file(systemctl(), script(), true);
  }
  // Ends the program it started, if it still runs.
  ~FakeServiceManager() {
    if (auto pid = running_pid()) ::kill(*pid, SIGKILL);
  }
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  std::filesystem::path systemctl() const { return state_ / "systemctl"; }

  // The process of the last start while it lives (a zombie counts as gone).
  std::optional<pid_t> running_pid() const {
    const std::string text = infrastructure::testing::read_file(state_ / "pid");
    if (text.empty()) return std::nullopt;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    const std::string stat =
        infrastructure::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
      return std::nullopt;
    }
    return pid;
  }
  // The version the running program reported when it became ready.
  std::string running_version() const {
    const auto pid = running_pid();
    if (!pid) return "";
    return infrastructure::testing::read_file(state_ / ("ready-" + std::to_string(*pid)));
  }
  // The rollback's start does not wait for the program: give it until `limit` to say it is
  // ready (a guard against a hang, not a timing).
  std::string wait_running_version(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string version = running_version();
      if (!version.empty() || std::chrono::steady_clock::now() >= deadline) return version;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whether a program written with `crash` has ended.
  bool crashed() const { return std::filesystem::exists(state_ / "crashed"); }
  // Every systemctl command line, one per line.
  std::string calls() const { return infrastructure::testing::read_file(state_ / "calls"); }

  // A program that plays an agent: `--version` prints the version; run as the service it
  // writes its health mark (when `mark` is given), says it is ready and waits to be stopped.
  // With `crash` it ends at once with status 1, never ready, and leaves a mark for `crashed`.
  std::string agent_script(const std::string& version, const std::filesystem::path& data_dir,
                           std::optional<std::string> mark, bool crash = false) const {
    std::string text = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"ovra-agent " + version +
                       "\"; exit 0; fi\n";
    if (crash) return text + ": > '" + (state_ / "crashed").string() + "'\nexit 1\n";
    if (mark) {
      const auto updates = data_dir / "updates";
      text += "printf '{\"version\":\"" + *mark + "\",\"at\":\"2026-01-01T00:00:00Z\"}' > '" +
              (updates / ".mark").string() + "' && mv '" + (updates / ".mark").string() + "' '" +
              (updates / "health.json").string() + "'\n";
    }
    text += "printf '" + version + "' > '" + state_.string() + "/ready-'$$\nexec sleep 600\n";
    return text;
  }

 private:
  std::string script() const {
    const std::string d = state_.string();
    return "#!/bin/sh\n"
           "D='" +
           d +
           "'\n"
           "echo \"$*\" >> \"$D/calls\"\n"
           "alive() {\n"
           "  [ -s \"$D/pid\" ] || return 1\n"
           "  p=$(cat \"$D/pid\")\n"
           // One read of the status: a process reaped between two looks must not pass for
           // a live one.
           "  s=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -c1)\n"
           "  [ -n \"$s\" ] && [ \"$s\" != Z ]\n"
           "}\n"
           "case \"$1\" in\n"
           "show)\n"
           "  echo LoadState=loaded\n"
           "  if alive; then\n"
           "    if [ -f \"$D/ready-$(cat \"$D/pid\")\" ]; then echo ActiveState=active;\n"
           "    else echo ActiveState=activating; fi\n"
           "  elif [ -s \"$D/pid\" ]; then echo ActiveState=failed\n"
           "  else echo ActiveState=inactive; fi ;;\n"
           "stop)\n"
           "  if alive; then kill \"$(cat \"$D/pid\")\"; fi ;;\n"
           "start)\n"
           "  '" +
           target_.string() +
           "' run --service </dev/null >>\"$D/service.log\" 2>&1 &\n"
           "  echo $! > \"$D/pid\" ;;\n"
           "*) echo \"unknown verb $1\" >&2; exit 1 ;;\n"
           "esac\n";
  }

  std::filesystem::path state_;
  std::filesystem::path target_;
};

}  // namespace ovra::presentation::testing
