#include "ovra/desktop/gtk/program.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A started copy of the program, watched by the main loop.
struct Child {
  GPid pid = 0;
  std::optional<int> status;

  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                  &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error != nullptr) {
      g_error_free(error);
      return;
    }
    g_child_watch_add(
        pid,
        [](GPid, gint wait_status, gpointer data) {
          auto* self = static_cast<Child*>(data);
          self->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        },
        this);
  }
  ~Child() {
    if (pid != 0 && !status) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(testing::pump_until([&] { return status.has_value(); }));
    }
  }
  [[nodiscard]] bool ended() {
    return testing::pump_until([&] { return status.has_value(); });
  }
};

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
