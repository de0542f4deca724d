#include "session_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "ovra/desktop/gtk/leak_check.hpp"
#include "ovra/test_time_scale.hpp"
#include "tied_child.hpp"

OVRA_DESKTOP_LEAK_SUPPRESSIONS

namespace ovra::desktop::gtk::testing {

namespace {

namespace fs = std::filesystem;

std::vector<process::Child> g_children;
std::string g_home;

// The processes this process started besides the session's own: WebKit's helpers for the views
// the tests made here.
std::vector<pid_t> other_children() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      if (std::ranges::find(g_children, pid, &process::Child::pid) == g_children.end()) {
        found.push_back(pid);
      }
    }
  }
  return found;
}

void stop_children() {
  // The helpers first (nothing of theirs is kept): one still starting when the display goes
  // would fail to open it. Only a child killed here is waited for, until none is left: the
  // kernel's list of children may miss one while others come and go, and a helper started
  // meanwhile would otherwise be waited for while it runs on.
  for (auto pids = other_children(); !pids.empty(); pids = other_children()) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
  // SIGTERM, so that Xvfb removes its lock file.
  for (process::Child& child : g_children) {
    ::kill(child.pid(), SIGTERM);
    (void)child.reap();
  }
  g_children.clear();
  if (!g_home.empty()) {
    std::error_code ec;
    fs::remove_all(g_home, ec);
  }
}

std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<TiedChild> spawn_tied(std::vector<std::string> argv) {
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  process::Fd read_end(fds[0]);
  process::Fd write_end(fds[1]);
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.fd3 = write_end.get();
  // A test process that aborts leaves no server behind. The signal follows the spawning thread,
  // which is the test's main thread here.
  command.parent_death_signal = SIGTERM;
  auto started = process::Child::start(command);
  write_end.reset();
  if (!started) return std::nullopt;
  TiedChild child{std::move(*started), {}};
  char c = 0;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') child.line += c;
  return child;
}

namespace {

// Starts `argv` with its descriptor 3 on a pipe and reads its first line from it.
std::optional<std::string> start_and_read_line(std::vector<std::string> argv) {
  auto child = spawn_tied(std::move(argv));
  if (!child) return std::nullopt;
  g_children.push_back(std::move(child->process));
  if (child->line.empty()) return std::nullopt;
  return std::move(child->line);
}

// Set when the programs are there but the session could not be made: a failure, not a skip.
bool g_broken = false;

std::optional<DesktopSession> start(std::string& why) {
  const auto xvfb = find_program("Xvfb");
  const auto dbus = find_program("dbus-daemon");
  if (!xvfb || !dbus) {
    why = "Xvfb or dbus-daemon is not installed";
    return std::nullopt;
  }
  std::atexit(stop_children);
  const auto display = start_and_read_line(
      {*xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  if (!display) {
    why = "Xvfb did not start";
    g_broken = true;
    return std::nullopt;
  }
  const auto bus =
      start_and_read_line({*dbus, "--session", "--nofork", "--nopidfile", "--print-address=3"});
  if (!bus) {
    why = "dbus-daemon did not start";
    g_broken = true;
    return std::nullopt;
  }
  char home_template[] = "/tmp/ovra-gtk-test-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) {
    why = "no temporary folder";
    g_broken = true;
    return std::nullopt;
  }
  g_home = home_template;
  DesktopSession s{":" + *display, *bus, g_home};
  ::setenv("DISPLAY", s.display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s.bus_address.c_str(), 1);
  ::setenv("HOME", s.home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.home + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (s.home + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (s.home + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", s.home.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "GTK could not open the test display";
    g_broken = true;
    return std::nullopt;
  }
  return s;
}

}  // namespace

const DesktopSession* desktop_session(std::string& why) {
  static std::string reason;
  static const std::optional<DesktopSession> session = start(reason);
  why = reason;
  // Each test that needs the session fails with the reason (and then skips its body).
  if (!session && g_broken) ADD_FAILURE() << "no test desktop: " << reason;
  return session ? &*session : nullptr;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  bool expired = false;
  // A guard against a test that would otherwise hang; nothing waits for it to pass.
  const guint guard = g_timeout_add_seconds(
      static_cast<guint>(ovra::build::test_limit(limit).count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return done();
}

}  // namespace ovra::desktop::gtk::testing
