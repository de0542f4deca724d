#pragma once

// A stand-in for systemctl that supervises a real process: `start` runs the unit's program
// (`<target> run --service`) in the background, `stop` sends it SIGTERM, `show` reports
// `activating` until the program is ready, `active` while it lives, `failed` or `inactive` once it
// is gone. Played by shell scripts that say they are ready in a file, or by real agents, which
// say it with READY=1 on the manager's NOTIFY_SOCKET. A stand-in for systemd-run beside it starts
// the unit's command line in a session of its own and returns at once. Every process either
// started is ended with the manager.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovra/infrastructure/update/service_control.hpp"
#include "temp_files.hpp"

namespace ovra::infrastructure::testing {

class FakeServiceManager {
 public:
  enum class Ready : std::uint8_t {
    WhenSaid,  // once the program wrote its ready file (agent_script)
    Notified,  // once the program sent READY=1 to NOTIFY_SOCKET
  };

  // `state` holds the manager's files; `target` is the program the unit starts.
  FakeServiceManager(std::filesystem::path state, std::filesystem::path target,
                     Ready ready = Ready::WhenSaid)
      : state_(std::move(state)), target_(std::move(target)), ready_(ready) {
    std::filesystem::create_directories(state_);
    write_file(systemctl(), script(), true);
    write_file(systemd_run(), run_script(), true);
    if (ready_ == Ready::Notified) listen_for_notifications();
  }
  // Ends every program it started that still runs.
  ~FakeServiceManager() {
    if (listener_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      listener_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (notify_fd_ >= 0) ::close(notify_fd_);
    std::istringstream started(read_file(state_ / "started"));
    std::string pid;
    std::string start_time;
    while (started >> pid >> start_time) {
      const auto p = static_cast<pid_t>(std::stol(pid));
      // The same process, not a later one that got its number.
      if (live_start_time(p) == start_time) ::kill(p, SIGKILL);
    }
  }
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  std::filesystem::path systemctl() const { return state_ / "systemctl"; }
  std::filesystem::path systemd_run() const { return state_ / "systemd-run"; }

  // Drives this manager's systemctl. Its programs start and end in real time, so the waits run on
  // the steady clock and pause the thread.
  SystemctlSettings systemctl_settings(std::chrono::milliseconds wait_limit,
                                       std::chrono::milliseconds poll) const {
    SystemctlSettings settings;
    settings.systemctl = systemctl();
    settings.wait_limit = wait_limit;
    settings.poll = poll;
    settings.now = [] { return std::chrono::steady_clock::now(); };
    settings.sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
    return settings;
  }

  // The process of the last start while it lives (a zombie counts as gone).
  std::optional<pid_t> running_pid() const {
    const std::string text = read_file(state_ / "pid");
    if (text.empty()) return std::nullopt;
    const auto pid = static_cast<pid_t>(std::stol(text));
    if (live_start_time(pid).empty()) return std::nullopt;
    return pid;
  }
  // How many times the unit was started.
  std::size_t starts() const {
    std::size_t n = 0;
    std::istringstream lines(calls());
    for (std::string line; std::getline(lines, line);) n += line.starts_with("start") ? 1u : 0u;
    return n;
  }
  // The version the running program reported when it became ready.
  std::string running_version() const {
    const auto pid = running_pid();
    if (!pid) return "";
    return read_file(state_ / ("ready-" + std::to_string(*pid)));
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
  std::string calls() const { return read_file(state_ / "calls"); }
  // Every systemd-run command line, one per line.
  std::string runs() const { return read_file(state_ / "runs"); }
  // What the programs started by systemd-run wrote.
  std::string run_output() const { return read_file(state_ / "run.log"); }
  std::string service_output() const { return read_file(state_ / "service.log"); }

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
  // The process's start time (from /proc) while it lives; empty once it is gone or a zombie.
  static std::string live_start_time(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
      return "";
    }
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int n = 0; n < 20 && fields >> field; ++n) {
    }
    return field;
  }

  // Like systemd: READY=1 from the unit's process (known by the sender's credentials) makes it
  // active, shown here as its ready file.
  void listen_for_notifications() {
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (state_ / "notify").string();
    if (notify_fd_ < 0 || stop_fd_ < 0 || path.size() >= sizeof address.sun_path) {
      throw std::runtime_error("notify socket");
    }
    path.copy(address.sun_path, path.size());
    const int on = 1;
    if (::bind(notify_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(notify_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      throw std::runtime_error("notify socket");
    }
    listener_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{text, sizeof text};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(notify_fd_, &message, MSG_DONTWAIT);
        if (n <= 0) continue;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_type != SCM_CREDENTIALS) continue;
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        const std::string said(text, static_cast<std::size_t>(n));
        if (said.find("READY=1") == std::string::npos) continue;
        write_file(state_ / ".ready", said);
        std::filesystem::rename(state_ / ".ready",
                                state_ / ("ready-" + std::to_string(sender.pid)));
      }
    });
  }

  // Shell lines that append the last background process and its start time to "$D/started".
  static std::string remember_started() {
    return "  p=$!; t=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -d' ' -f20)\n"
           "  [ -z \"$t\" ] || echo \"$p $t\" >> \"$D/started\"\n";
  }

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
           "  " +
           (ready_ == Ready::Notified ? "NOTIFY_SOCKET=\"$D/notify\" '" : "'") + target_.string() +
           "' run --service </dev/null >>\"$D/service.log\" 2>&1 &\n" + remember_started() +
           "  echo $p > \"$D/pid\" ;;\n"
           "*) echo \"unknown verb $1\" >&2; exit 1 ;;\n"
           "esac\n";
  }

  // systemd-run's options up to "--", then the command, run in a session of its own.
  std::string run_script() const {
    return "#!/bin/sh\n"
           "D='" +
           state_.string() +
           "'\n"
           "echo \"$*\" >> \"$D/runs\"\n"
           "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
           "[ $# -gt 1 ] || { echo 'no command' >&2; exit 1; }\n"
           "shift\n"
           "setsid \"$@\" </dev/null >>\"$D/run.log\" 2>&1 &\n" +
           remember_started();
  }

  std::filesystem::path state_;
  std::filesystem::path target_;
  Ready ready_;
  int notify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread listener_;
};

}  // namespace ovra::infrastructure::testing
