#include "ovra/desktop/gtk/program.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "child_helper.hpp"
#include "keyboard_helper.hpp"
#include "mapped_windows_helper.hpp"
#include "session_helper.hpp"
#include "watcher_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

namespace fs = std::filesystem;
using testing::FakeWatcher;

fs::path ovra_binary() {
  if (const char* dir = std::getenv("OVRA_TEST_BIN_DIR")) return fs::path(dir) / "ovra";
  return fs::read_symlink("/proc/self/exe").parent_path() / "ovra";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::Child;
using testing::MappedWindows;

TEST(Program, SetupModeRunsBesideATrayCopyWithItsWindowAndNoTray) {
  std::string why;
  if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
  const fs::path ovra = ovra_binary();
  ASSERT_TRUE(fs::exists(ovra)) << ovra;
  FakeWatcher watcher;
  MappedWindows mapped;

  Child tray_copy({ovra.string(), "--tray"});
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered().has_value(); }));
  // Setup mode is not turned away by the running copy; --tray has no effect beside --setup.
  Child setup({ovra.string(), "--tray", "--setup"});
  ASSERT_TRUE(testing::pump_until(
      [&] { return mapped.has("Instalar o Ovra") || setup.status.has_value(); }));
  EXPECT_FALSE(setup.status.has_value());
  EXPECT_FALSE(mapped.has("Ovra"));  // neither copy shows its main window
  EXPECT_EQ(watcher.items(), 1u);
}

// The setup window carries the program's icon, and closing it while a step waits (as on an
// authentication prompt nobody answers) takes it off the screen at once and ends the step.
TEST(Program, SetupWindowHasTheIconAndClosesAtOnceWhileAStepWaits) {
  std::string why;
  if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
  const fs::path ovra = ovra_binary();
  ASSERT_TRUE(fs::exists(ovra)) << ovra;
  // A copy of the program beside an agent whose every run waits: the setup runs the agent found
  // beside its own file.
  const fs::path dir =
      fs::temp_directory_path() / ("ovra-setup-close-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(ovra, dir / "ovra");
  const fs::path started = dir / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  {
    std::ofstream agent(dir / "ovra-agent");
    agent << "#!/bin/sh\necho $$ > " << started.string() << "\nexec sleep 600\n";
  }
  fs::permissions(dir / "ovra-agent", fs::perms::owner_all);
  // Opened first, so the agent's write never waits, and for writing too, so its end is never
  // seen; the main loop hears the runs' pids.
  const int fifo = ::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string pids;
  const guint watch = g_unix_fd_add(
      fifo, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) static_cast<std::string*>(data)->append(buffer, static_cast<std::size_t>(n));
        return G_SOURCE_CONTINUE;
      },
      &pids);
  // The agent runs still alive.
  const auto running = [&pids] {
    std::vector<pid_t> alive;
    std::istringstream lines(pids);
    for (long pid = 0; lines >> pid;) {
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0)
        alive.push_back(static_cast<pid_t>(pid));
    }
    return alive;
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
    g_source_remove(watch);
    ::close(fifo);
    fs::remove_all(dir);
  }};
  MappedWindows mapped;

  {
    Child setup({(dir / "ovra").string(), "--setup"});
    ASSERT_TRUE(testing::pump_until([&] {
      return (mapped.shown("Instalar o Ovra") && !running().empty()) || setup.status.has_value();
    }));
    ASSERT_FALSE(setup.status.has_value());
    const auto icons = mapped.icon_sizes("Instalar o Ovra");
    EXPECT_NE(std::ranges::find(icons, std::pair<long, long>{48, 48}), icons.end())
        << icons.size() << " icon images";

    mapped.close("Instalar o Ovra");
    EXPECT_TRUE(testing::pump_until([&] { return !mapped.shown("Instalar o Ovra"); }))
        << "the window stayed on the screen";
    ASSERT_TRUE(setup.ended());
    EXPECT_EQ(setup.status, 0);
  }
  EXPECT_TRUE(running().empty()) << "a waiting step was left running";
}

TEST(Program, TrayStartOneInstanceAutostartOnceAndQuitFromTheMenu) {
  std::string why;
  const auto* session = testing::desktop_session(why);
  if (session == nullptr) GTEST_SKIP() << why;
  const fs::path ovra = ovra_binary();
  ASSERT_TRUE(fs::exists(ovra)) << ovra;
  FakeWatcher watcher;

  Child first({ovra.string(), "--tray"});
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered().has_value(); }));
  const std::string service = watcher.registered()->first;

  // The first start wrote the autostart entry, which starts the program with --tray only, and
  // the marker that keeps it from doing so again.
  const fs::path home = session->home;
  EXPECT_NE(read(home / "config/autostart/ovra.desktop")
                .find("\nExec=\"" + ovra.string() + "\" --tray\n"),
            std::string::npos);
  EXPECT_EQ(read(home / "data/br.com.ovra.desktop/autostart-configured"), "1");

  // A second copy hands over to the running one and ends at once.
  Child second({ovra.string()});
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(second.status, 0);
  EXPECT_FALSE(first.status.has_value());

  // The tray's quit item ends the program with 0, although no window was ever closed.
  const auto quit = watcher.menu_item(service, "Fechar ícone (o serviço segue imprimindo)");
  ASSERT_TRUE(quit);
  watcher.click(service, *quit);
  ASSERT_TRUE(first.ended());
  EXPECT_EQ(first.status, 0);
}

TEST(Program, CtrlShiftTOpensTheHiddenMainWindow) {
  std::string why;
  if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
  const fs::path ovra = ovra_binary();
  ASSERT_TRUE(fs::exists(ovra)) << ovra;
  testing::TestKeyboard keyboard;
  ASSERT_TRUE(keyboard.usable()) << "no XTest on the test display";
  FakeWatcher watcher;
  MappedWindows mapped;

  Child tray({ovra.string(), "--tray"});
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered().has_value(); }));
  // The grab has no notice of its own: the loop wakes now and then to ask for the key.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool grabbed = testing::pump_until(
      [&] { return keyboard.control_shift_taken("t") || tray.status.has_value(); });
  g_source_remove(tick);
  ASSERT_TRUE(grabbed);
  ASSERT_FALSE(tray.status.has_value());
  EXPECT_FALSE(mapped.has("Ovra"));

  keyboard.press({"Control_L", "Shift_L"}, "t");
  ASSERT_TRUE(testing::pump_until([&] { return mapped.has("Ovra"); }));
  EXPECT_FALSE(tray.status.has_value());
}

}  // namespace
}  // namespace ovra::desktop::gtk
