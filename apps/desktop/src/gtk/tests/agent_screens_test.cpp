// The program's windows with the real front end, against the built ovra-agent on the test
// cloud: each page must show the agent's state, and its picture must not be blank. The pictures
// are kept in the build folder for a person to look at.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "child_helper.hpp"
#include "keyboard_helper.hpp"
#include "mapped_windows_helper.hpp"
#include "notification_server_helper.hpp"
#include "ovra/test_time_scale.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "session_helper.hpp"
#include "watcher_helper.hpp"
#include "window_manager_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::FakeWatcher;
using testing::MappedWindows;
using testing::ScreenRect;
using testing::TestNotificationServer;
using testing::WindowManager;

// Guards only: every wait ends on what it waits for. WebKit's first start is slow on a busy
// machine.
constexpr std::chrono::seconds kLimit{120};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadChecker = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadChecker = true;
#else
constexpr bool kThreadChecker = false;
#endif
#else
constexpr bool kThreadChecker = false;
#endif

fs::path built(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The distinct colours of a picture, counted up to `enough`.
std::size_t colours(const fs::path& png, std::size_t enough) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (image == nullptr) {
    ADD_FAILURE() << png << ": " << (error ? error->message : "unreadable");
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < gdk_pixbuf_get_height(image) && seen.size() < enough; ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(image);
  return seen.size();
}

// The mean brightness of a picture laid over mid grey, from 0 (black) to 1 (white).
double brightness(const fs::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << png << ": unreadable";
    return -1;
  }
  const int channels = gdk_pixbuf_get_n_channels(image);
  const bool alpha = gdk_pixbuf_get_has_alpha(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  double sum = 0;
  double count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const double a = alpha ? p[3] / 255.0 : 1.0;
      sum += a * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0 + (1 - a) * 0.5;
      count += 1;
    }
  }
  g_object_unref(image);
  return count > 0 ? sum / count : -1;
}

// A copy of the test build of `ovra`, read and photographed through its probe on the bus.
class ProbedProgram {
 public:
  // `home`: the copy's own folders, so that its autostart entry and marker stay out of the
  // session's.
  // `theme`: the GTK theme the copy runs with (its pages follow a dark one), none for the default.
  // `extra`: further variables for the copy.
  ProbedProgram(const std::vector<std::string>& args, const fs::path& socket, const fs::path& home,
                const std::string& theme = {},
                const std::vector<std::pair<std::string, std::string>>& extra = {})
      : child_(with_program(args), environment(socket, home, theme, extra)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    name_ = "br.com.ovra.Probe.p" + std::to_string(child_.pid);
  }
  ~ProbedProgram() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  ProbedProgram(const ProbedProgram&) = delete;
  ProbedProgram& operator=(const ProbedProgram&) = delete;

  [[nodiscard]] bool running() const { return !child_.status.has_value(); }

  // The page's visible text once it shows every one of `texts` (compared without letter case:
  // the styles may change it); empty on failure.
  std::string wait_for_texts(const std::string& view, const std::vector<std::string>& texts) {
    std::vector<const char*> list;
    std::vector<std::string> lowered;
    for (const auto& t : texts) lowered.push_back(lower(t));
    for (const auto& t : lowered) list.push_back(t.c_str());
    list.push_back(nullptr);
    GVariant* reply =
        call("WaitForTexts", g_variant_new("(s^as)", view.c_str(), list.data()), "(s)");
    if (reply == nullptr) return {};
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string result(text);
    g_variant_unref(reply);
    return result;
  }

  bool snapshot(const std::string& view, const fs::path& png) {
    GVariant* reply = call("Snapshot", g_variant_new("(ss)", view.c_str(), png.c_str()), "()");
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The layout height of the first element that matches `selector`, once the page stood still;
  // negative when there is none or the call failed.
  double height(const std::string& view, const std::string& selector) {
    GVariant* reply = call("Height", g_variant_new("(ss)", view.c_str(), selector.c_str()), "(d)");
    if (reply == nullptr) return -1;
    double h = -1;
    g_variant_get(reply, "(d)", &h);
    g_variant_unref(reply);
    return h;
  }

  // Once the page's window has the focus as the program knows it; false on failure.
  bool wait_for_focus(const std::string& view) {
    GVariant* reply = call("WaitForFocus", g_variant_new("(s)", view.c_str()), "()");
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The X window of the page's window; 0 before it was first shown.
  unsigned long window_id(const std::string& view) {
    GVariant* reply = call("WindowId", g_variant_new("(s)", view.c_str()), "(t)");
    if (reply == nullptr) return 0;
    guint64 xid = 0;
    g_variant_get(reply, "(t)", &xid);
    g_variant_unref(reply);
    return static_cast<unsigned long>(xid);
  }

 private:
  // Under the thread checker, WebKit's threads hand blocks to each other inside the library all
  // the time; each becomes a suppressed report, each costlier than the last, until a page takes
  // many minutes. The probe runs with the checks inside intercepted C library calls turned off
  // (frees, copies, and the lock-misuse and lock-order reports made there): its own reads,
  // writes and atomics and the locking order are still checked. Leaving out only the calls made
  // from WebKit's libraries would hide their unlocks and report false lock misuse.
  static std::string thread_checker_options() {
    const char* inherited = std::getenv("TSAN_OPTIONS");
    std::string options = inherited != nullptr ? inherited : "";
    if (!kThreadChecker) return options;
    return options + (options.empty() ? "" : ":") + "ignore_noninstrumented_modules=1";
  }

  static std::vector<std::pair<std::string, std::string>> environment(
      const fs::path& socket, const fs::path& home, const std::string& theme,
      const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"OVRA_IPC_PATH", socket.string()},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"TSAN_OPTIONS", thread_checker_options()}};
    if (!theme.empty()) env.emplace_back("GTK_THEME", theme);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), built("ovra-probe").string());
    return args;
  }

  // The probe takes its name on the bus while the program starts, maybe after the program's
  // windows and tray icon are up: the first call waits until the name has an owner.
  bool probe_on_bus() {
    if (watch_ == 0) {
      watch_ = g_bus_watch_name_on_connection(
          bus_, name_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, gpointer on) {
            *static_cast<bool*>(on) = true;
          },
          nullptr, &on_bus_, nullptr);
    }
    return testing::pump_until([&] { return on_bus_ || !running(); }, kLimit) && on_bus_;
  }

  GVariant* call(const char* method, GVariant* params, const char* reply_type) {
    if (!probe_on_bus()) {
      g_variant_unref(g_variant_ref_sink(params));
      ADD_FAILURE() << method << ": the probe " << name_ << " never came on the bus";
      return nullptr;
    }
    return testing::call_on_loop(bus_, name_, "/br/com/ovra/Probe", "br.com.ovra.Probe", method,
                                 params, reply_type, kLimit);
  }

  Child child_;
  GDBusConnection* bus_ = nullptr;
  std::string name_;
  guint watch_ = 0;
  bool on_bus_ = false;
};

class AgentScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
    for (const char* program : {"ovra-agent", "ovra-probe"}) {
      ASSERT_TRUE(fs::exists(built(program))) << built(program);
    }
    char folder[] = "/tmp/ovra-screens-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    std::ofstream(root_ / "config.toml") << "api_url = \"" << cloud_.base_url() << "\"\n"
                                         << "station_token = \"" << cloud_.options().token << "\"\n"
                                         << "station_name = \"Balcão\"\n"
                                         << "log_level = \"info\"\n"
                                         << "data_dir = \"" << (root_ / "data").string() << "\"\n"
                                         << "ipc_path = \"" << socket().string() << "\"\n";
    shots_ = fs::path(OVRA_SCREENSHOT_DIR);
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (agent_) {
      agent_.reset();  // SIGTERM, and waits for its end
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path socket() const { return root_ / "agent.sock"; }

  // The built agent, online on the test cloud, serving its control socket.
  bool start_agent() {
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{built("ovra-agent").string(), "run", "--config",
                                 (root_ / "config.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"ProgramData", root_.string()},
            {"CUPS_SERVER", (root_ / "no-cups.sock").string()},
            {"NO_COLOR", "1"}});
    return cloud_.wait_until([&] { return cloud_.ws_open(); }, ovra::build::test_limit(kLimit));
  }

  // The page shows `texts`, and its picture (kept as `file`) is not blank.
  void check_page(ProbedProgram& program, const std::string& view,
                  const std::vector<std::string>& texts, const std::string& file) {
    SCOPED_TRACE(view);
    const std::string shown = program.wait_for_texts(view, texts);
    ASSERT_FALSE(shown.empty());
    const fs::path png = shots_ / file;
    fs::remove(png);
    ASSERT_TRUE(program.snapshot(view, png));
    // A blank or single-tone picture has a colour or two; the front end's text, edges and
    // tones give many.
    EXPECT_GE(colours(png, 32), 32u) << png;
  }

  ovra::testing::TestCloud cloud_;
  fs::path root_;
  fs::path shots_;
  std::unique_ptr<Child> agent_;
};

TEST_F(AgentScreens, MainWindowPopoverAndSetupShowTheRunningAgent) {
  ASSERT_TRUE(start_agent());
  FakeWatcher watcher;
  MappedWindows mapped;

  // Started without --tray: the main window opens by itself.
  ProbedProgram tray({}, socket(), root_ / "home");
  ASSERT_TRUE(testing::pump_until(
      [&] { return (mapped.has("Ovra") && watcher.registered()) || !tray.running(); }, kLimit));
  ASSERT_TRUE(tray.running());
  check_page(tray, "main", {"Balcão", "Online"}, "main.png");

  // A left click on the tray icon, as the panel sends it, opens the popover.
  GVariant* activated =
      watcher.call(watcher.registered()->first, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                   "Activate", g_variant_new("(ii)", 1200, 1000), "()");
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  check_page(tray, "popover", {"Balcão", "Tudo certo", "Online"}, "popover.png");

  ProbedProgram setup({"--setup"}, socket(), root_ / "home");
  ASSERT_TRUE(testing::pump_until([&] { return mapped.has("Instalar o Ovra") || !setup.running(); },
                                  kLimit));
  ASSERT_TRUE(setup.running());
  // The version comes from the program itself, through the page's call.
  check_page(setup, "setup", {"Imprima de qualquer sistema, nesta bancada.", "versão 0.3.15"},
             "setup.png");
}

// The whole screen as a picture, for a person to see where the popover went.
void capture_screen(const fs::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr)) << png;
  g_object_unref(shot);
}

// Under a real window manager, which holds a window to its size hints and places it itself: the
// popover opens next to the click inside the work area (against a bottom panel, below a top
// one), its window exactly as tall as its panel, follows the content both ways at the same edge,
// and lands where it was at every later opening.
TEST_F(AgentScreens, PopoverStaysByTheClickAtTheSizeOfItsContent) {
  if (!WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
  WindowManager wm;
  std::string why;
  const auto bottom_area = wm.start(WindowManager::Edge::Bottom, 40, why);
  ASSERT_TRUE(bottom_area) << why;
  ASSERT_TRUE(start_agent());
  FakeWatcher watcher;
  ProbedProgram tray({"--tray"}, socket(), root_ / "home");
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
  ASSERT_TRUE(tray.running());
  const fs::path shots = shots_ / "popover";
  fs::create_directories(shots);

  const auto click = [&](int x, int y) {
    GVariant* done =
        watcher.call(watcher.registered()->first, "/StatusNotifierItem",
                     "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y), "()");
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
  };
  unsigned long popover = 0;
  // Waits for the popover's window to show the content now in its page, where it belongs for a
  // click at `x` next to `area`'s bottom or top edge; that rectangle.
  const auto placed = [&](int x, const ScreenRect& area, bool bottom,
                          const std::string& when) -> ScreenRect {
    SCOPED_TRACE(when);
    if (popover == 0) {
      EXPECT_TRUE(testing::pump_until([&] { return (popover = tray.window_id("popover")) != 0; }));
      wm.watch(popover);
    }
    const double content = tray.height("popover", ".popover-panel");
    EXPECT_GT(content, 100);
    const int height = static_cast<int>(std::ceil(content));
    const int margin = 12;
    const ScreenRect want{std::clamp(x - 170, area.x + margin, area.x + area.width - 340 - margin),
                          bottom ? area.y + area.height - margin - height : area.y + margin, 340,
                          height};
    const bool there = testing::pump_until([&] { return wm.rect(popover) == want; }, 30s);
    const auto got = wm.rect(popover);
    EXPECT_TRUE(there) << "window " << (got ? testing::to_string(*got) : "unmapped") << ", want "
                       << testing::to_string(want) << " for a panel " << content << " px tall";
    return want;
  };
  // A click on the icon of the focused popover hides it. The window manager names the active
  // window before the program has had its focus event; the click asks the program.
  const auto close = [&](int x, int y) {
    ASSERT_TRUE(testing::pump_until([&] { return wm.active_window() == popover; }, 30s));
    ASSERT_TRUE(tray.wait_for_focus("popover"));
    click(x, y);
    ASSERT_TRUE(testing::pump_until([&] { return !wm.rect(popover).has_value(); }, 30s));
  };

  // A panel at the bottom, the click on its icon: the popover sits above it.
  ASSERT_NO_FATAL_FAILURE(click(1200, 1004));
  ASSERT_FALSE(tray.wait_for_texts("popover", {"Balcão", "Tudo certo"}).empty());
  const ScreenRect first = placed(1200, *bottom_area, true, "first opening");
  // The screen once the page stood still, so that the popover is drawn in it.
  ASSERT_TRUE(tray.snapshot("popover", shots / "popover-light.png"));
  capture_screen(shots / "screen-bottom-panel.png");
  EXPECT_GT(brightness(shots / "popover-light.png"), 0.6);

  // The service stops: the summary takes more lines, the window grows upwards.
  agent_.reset();
  ASSERT_FALSE(tray.wait_for_texts("popover", {"Serviço parado"}).empty());
  const ScreenRect grown = placed(1200, *bottom_area, true, "grown");
  EXPECT_GT(grown.height, first.height);
  ASSERT_TRUE(tray.snapshot("popover", shots / "popover-light-stopped.png"));

  ASSERT_NO_FATAL_FAILURE(close(1200, 1004));
  ASSERT_NO_FATAL_FAILURE(click(1200, 1004));
  EXPECT_EQ(placed(1200, *bottom_area, true, "second opening"), grown);

  // The service is back: the window shrinks to the first size, in the first place.
  ASSERT_TRUE(start_agent());
  ASSERT_FALSE(tray.wait_for_texts("popover", {"Tudo certo"}).empty());
  EXPECT_EQ(placed(1200, *bottom_area, true, "shrunk"), first);

  ASSERT_NO_FATAL_FAILURE(close(1200, 1004));
  ASSERT_NO_FATAL_FAILURE(click(1200, 1004));
  EXPECT_EQ(placed(1200, *bottom_area, true, "third opening"), first);

  // The panel moves to the top: the popover opens below it.
  ASSERT_NO_FATAL_FAILURE(close(1200, 1004));
  const auto top_area = wm.move_panel(WindowManager::Edge::Top);
  ASSERT_TRUE(top_area);
  ASSERT_NO_FATAL_FAILURE(click(1200, 20));
  placed(1200, *top_area, false, "under a top panel");
  ASSERT_TRUE(tray.snapshot("popover", shots / "popover-light-top.png"));
  capture_screen(shots / "screen-top-panel.png");
}

// The popover in the dark theme, at its content's size.
TEST_F(AgentScreens, PopoverInTheDarkTheme) {
  if (!WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
  WindowManager wm;
  std::string why;
  const auto area = wm.start(WindowManager::Edge::Bottom, 40, why);
  ASSERT_TRUE(area) << why;
  ASSERT_TRUE(start_agent());
  FakeWatcher watcher;
  ProbedProgram tray({"--tray"}, socket(), root_ / "home", "Adwaita:dark");
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
  ASSERT_TRUE(tray.running());
  GVariant* done =
      watcher.call(watcher.registered()->first, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                   "Activate", g_variant_new("(ii)", 640, 1004), "()");
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  ASSERT_FALSE(tray.wait_for_texts("popover", {"Balcão", "Tudo certo"}).empty());
  const unsigned long popover = tray.window_id("popover");
  ASSERT_NE(popover, 0u);
  wm.watch(popover);
  const int height = static_cast<int>(std::ceil(tray.height("popover", ".popover-panel")));
  const ScreenRect want{640 - 170, area->height - 12 - height, 340, height};
  EXPECT_TRUE(testing::pump_until([&] { return wm.rect(popover) == want; }, 30s))
      << testing::to_string(wm.rect(popover).value_or(ScreenRect{}));
  const fs::path shots = shots_ / "popover";
  fs::create_directories(shots);
  ASSERT_TRUE(tray.snapshot("popover", shots / "popover-dark.png"));
  EXPECT_GE(colours(shots / "popover-dark.png", 32), 32u);
  EXPECT_LT(brightness(shots / "popover-dark.png"), 0.4);
}

// A notification server that answers late, as a busy or hung one does, holds nothing of the
// program: while it keeps the program's notice unanswered, the tray item answers a panel's
// property read at once, and a click on it opens the popover.
TEST_F(AgentScreens, ALateNotificationServerHoldsNeitherTheTrayNorThePopover) {
  TestNotificationServer server(TestNotificationServer::Reply::Held);
  ASSERT_TRUE(server.serving());
  ASSERT_TRUE(start_agent());
  FakeWatcher watcher;
  MappedWindows mapped;
  ProbedProgram tray({"--tray"}, socket(), root_ / "home");
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
  ASSERT_TRUE(tray.running());
  const std::string item = watcher.registered()->first;

  // The tooltip as a panel reads it, and how long the item took to answer.
  const auto read_tooltip = [&] {
    const auto asked = std::chrono::steady_clock::now();
    GVariant* value = watcher.property(item, "ToolTip");
    const auto took = std::chrono::steady_clock::now() - asked;
    std::string text;
    if (value != nullptr) {
      const gchar* title = nullptr;
      g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      text = title;
      g_variant_unref(value);
    }
    return std::pair{text, took};
  };
  // Waits until the tooltip reads `text`, reading it again at each change the item announces.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool changed = false;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer flag) { *static_cast<bool*>(flag) = true; },
      &changed, nullptr);
  struct Unsubscribe {
    GDBusConnection* bus;
    guint id;
    ~Unsubscribe() {
      g_dbus_connection_signal_unsubscribe(bus, id);
      g_object_unref(bus);
    }
  } unsubscribe{bus, subscription};
  const auto tooltip_reads = [&](const std::string& text) {
    for (;;) {
      changed = false;
      if (read_tooltip().first == text) return true;
      if (!testing::pump_until([&] { return changed || !tray.running(); }, kLimit) ||
          !tray.running()) {
        return false;
      }
    }
  };
  // The program links to the agent.
  ASSERT_TRUE(tooltip_reads("Ovra · Tudo certo"));

  // The service stops: the program says so in a notice, which the server keeps unanswered.
  agent_.reset();
  ASSERT_TRUE(testing::pump_until([&] { return server.held() == 1 || !tray.running(); }, kLimit));
  ASSERT_EQ(server.shown().size(), 1u);
  EXPECT_EQ(server.shown()[0].summary, "Serviço Ovra parado");

  // A panel reads the item's properties as the icon changes. One answer may wait for a CPU on a
  // loaded machine; a loop that waits on the server delays every one of them.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    fastest = std::min(fastest, read_tooltip().second);
  }
  EXPECT_LT(fastest, ovra::build::test_limit(std::chrono::milliseconds(100)))
      << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count() << " ms";
  ASSERT_TRUE(tooltip_reads("Ovra · Serviço parado"));

  // A left click on the icon opens the popover, with the notice still unanswered.
  GVariant* activated = watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                     "Activate", g_variant_new("(ii)", 1200, 1000), "()");
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  ASSERT_FALSE(tray.wait_for_texts("popover", {"Serviço parado"}).empty());
  // The popover's window; the main window stays hidden.
  ASSERT_TRUE(testing::pump_until([&] { return mapped.shown("Ovra") || !tray.running(); }));
  const fs::path shots = shots_ / "late-notification";
  fs::create_directories(shots);
  ASSERT_TRUE(tray.snapshot("popover", shots / "popover.png"));
  EXPECT_GE(colours(shots / "popover.png", 32), 32u);
  capture_screen(shots / "screen.png");
  EXPECT_EQ(server.held(), 1u);
  server.release();
}

struct Colour {
  int r = 0;
  int g = 0;
  int b = 0;
};

std::string to_string(const Colour& c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

Colour pixel(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return {p[0], p[1], p[2]};
}

bool near(const Colour& a, const Colour& b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

// Points just inside a window's corners and in the middle of its left edge, where the popover's
// panel shows only its background.
std::vector<std::pair<int, int>> edge_points(const ScreenRect& r, int inset) {
  return {{r.x + inset, r.y + inset},
          {r.x + r.width - 1 - inset, r.y + inset},
          {r.x + inset, r.y + r.height - 1 - inset},
          {r.x + r.width - 1 - inset, r.y + r.height - 1 - inset},
          {r.x + inset, r.y + r.height / 2}};
}

// Runs the main loop until the screen satisfies `shows`, looking at it again every 50 ms: the
// pixels of a compositor or of WebKit's drawing tell nothing when they change. The last picture
// taken stays in `screen`; false once `limit` passed first (a guard only).
bool screen_until(const WindowManager& wm, const std::function<bool(GdkPixbuf*)>& shows,
                  GdkPixbuf*& screen, std::chrono::seconds limit = 30s) {
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool done = testing::pump_until(
      [&] {
        if (screen != nullptr) g_object_unref(screen);
        screen = wm.screen();
        return screen != nullptr && shows(screen);
      },
      limit);
  g_source_remove(tick);
  return done;
}

// Opens the popover of a copy of the program started with `theme` (without the agent) and
// returns the screen once it shows the first time and once its page stood still, with the
// window's rectangle at each; the pictures go to `shots`.
struct PopoverScreens {
  ScreenRect first_rect;
  GdkPixbuf* first = nullptr;
  ScreenRect still_rect;
  GdkPixbuf* still = nullptr;
  ~PopoverScreens() {
    if (first != nullptr) g_object_unref(first);
    if (still != nullptr) g_object_unref(still);
  }
};

class PopoverLook : public AgentScreens {
 protected:
  void SetUp() override {
    AgentScreens::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
    wm_ = std::make_unique<WindowManager>();  // on the display the session started
  }
  void TearDown() override {
    wm_.reset();
    AgentScreens::TearDown();
  }

  void open(const std::string& theme, const fs::path& shots, const std::string& name,
            const std::function<bool(GdkPixbuf*, const ScreenRect&)>& ready, PopoverScreens& out) {
    FakeWatcher watcher;
    // WebKit draws as it does for people: without its compositing the page's glass comes out
    // opaque, whatever the window lets through.
    ProbedProgram tray({"--tray"}, socket(), root_ / "home", theme,
                       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}});
    ASSERT_TRUE(
        testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
    ASSERT_TRUE(tray.running());
    GVariant* done = watcher.call(watcher.registered()->first, "/StatusNotifierItem",
                                  "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 640, 1004), "()");
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
    // The window is mapped before its page has drawn a frame: the screen right then.
    unsigned long popover = 0;
    ASSERT_TRUE(testing::pump_until([&] { return (popover = tray.window_id("popover")) != 0; }));
    wm_->watch(popover);
    ASSERT_TRUE(testing::pump_until([&] { return wm_->rect(popover).has_value(); }, 30s));
    out.first_rect = *wm_->rect(popover);
    out.first = wm_->screen();
    ASSERT_NE(out.first, nullptr);
    ASSERT_FALSE(tray.wait_for_texts("popover", {"Serviço parado"}).empty());
    ASSERT_TRUE(tray.snapshot("popover", shots / (name + "-page.png")));
    const int height = static_cast<int>(std::ceil(tray.height("popover", ".popover-panel")));
    ASSERT_TRUE(testing::pump_until(
        [&] { return wm_->rect(popover) && wm_->rect(popover)->height == height; }, 30s));
    out.still_rect = *wm_->rect(popover);
    // WebKit and a compositor draw after the window has its size: the screen once it is `ready`.
    EXPECT_TRUE(screen_until(
        *wm_, [&](GdkPixbuf* screen) { return ready(screen, out.still_rect); }, out.still))
        << "the popover's screen never got ready";
    ASSERT_NE(out.still, nullptr);
    gdk_pixbuf_save(out.still, (shots / (name + "-screen.png")).c_str(), "png", nullptr, nullptr);
  }

  std::unique_ptr<WindowManager> wm_;
};

// Without a compositor a clear pixel is black on the screen: the popover is drawn opaque, with
// square corners, in its panel's colour from the moment it shows.
TEST_F(PopoverLook, OpaqueAndSquareOnAScreenWithoutCompositor) {
  const Colour desktop{48, 80, 192};
  wm_->paint_desktop(static_cast<unsigned long>(desktop.r << 16 | desktop.g << 8 | desktop.b));
  std::string why;
  ASSERT_TRUE(wm_->start(WindowManager::Edge::Bottom, 40, why)) << why;
  const fs::path shots = shots_ / "popover";
  fs::create_directories(shots);
  struct Case {
    const char* theme;
    const char* name;
    Colour panel;
  };
  for (const Case& c : {Case{"", "plain-light", {0xfa, 0xf9, 0xf7}},
                        Case{"Adwaita:dark", "plain-dark", {0x22, 0x1f, 0x1c}}}) {
    SCOPED_TRACE(c.name);
    const auto opaque = [&](GdkPixbuf* screen, const ScreenRect& r) {
      return std::ranges::all_of(edge_points(r, 2), [&](const auto& p) {
        return near(pixel(screen, p.first, p.second), c.panel);
      });
    };
    PopoverScreens screens;
    ASSERT_NO_FATAL_FAILURE(open(c.theme, shots, c.name, opaque, screens));
    // Not drawn yet, or drawn in the panel's colour; never black or the desktop darkened.
    for (const auto& [x, y] : edge_points(screens.first_rect, 3)) {
      const Colour got = pixel(screens.first, x, y);
      EXPECT_TRUE(near(got, c.panel) || near(got, desktop))
          << "at first show, (" << x << "," << y << ") " << to_string(got);
    }
    for (const auto& [x, y] : edge_points(screens.still_rect, 2)) {
      const Colour got = pixel(screens.still, x, y);
      EXPECT_TRUE(near(got, c.panel)) << "(" << x << "," << y << ") " << to_string(got);
    }
  }
}

// With a compositor the popover stays glass: rounded corners show the desktop, its panel lets
// the desktop through.
TEST_F(PopoverLook, TranslucentAndRoundedOnACompositedScreen) {
  if (!WindowManager::compositor_installed()) GTEST_SKIP() << "xcompmgr is not installed";
  std::string why;
  ASSERT_TRUE(wm_->start(WindowManager::Edge::Bottom, 40, why)) << why;
  ASSERT_TRUE(wm_->start_compositor(why)) << why;
  const fs::path shots = shots_ / "popover";
  fs::create_directories(shots);
  // The desktop, far from the popover, as the compositor draws it.
  const auto desktop_of = [](GdkPixbuf* screen) { return pixel(screen, 5, 5); };
  const Colour panel{0xfa, 0xf9, 0xf7};
  const auto corners = [](const ScreenRect& r) {
    return std::vector<std::pair<int, int>>{{r.x, r.y},
                                            {r.x + r.width - 1, r.y},
                                            {r.x, r.y + r.height - 1},
                                            {r.x + r.width - 1, r.y + r.height - 1}};
  };
  // The panel's left padding, half way down: glass over the desktop.
  const auto glass_at = [](GdkPixbuf* screen, const ScreenRect& r) {
    return pixel(screen, r.x + 5, r.y + r.height / 2);
  };
  const auto glass = [&](GdkPixbuf* screen, const ScreenRect& r) {
    const Colour g = glass_at(screen, r);
    return !near(g, desktop_of(screen)) && !near(g, panel);
  };
  PopoverScreens screens;
  ASSERT_NO_FATAL_FAILURE(open("", shots, "composited-light", glass, screens));
  const Colour desktop = desktop_of(screens.still);
  for (const auto& [x, y] : corners(screens.still_rect)) {
    EXPECT_TRUE(near(pixel(screens.still, x, y), desktop))
        << "corner (" << x << "," << y << ") " << to_string(pixel(screens.still, x, y))
        << ", desktop " << to_string(desktop);
  }
  const Colour g = glass_at(screens.still, screens.still_rect);
  EXPECT_FALSE(near(g, panel)) << to_string(g);
  EXPECT_FALSE(near(g, desktop)) << to_string(g);
}

// Pictures for a person, not a check: every window of the program in both themes, on a plain
// and on a composited desktop, with long station and printer names and with the service
// stopped. Runs only with OVRA_SCREENS_OUT naming the folder for them.
TEST_F(PopoverLook, ScreenSetForPeople) {
  const char* out = std::getenv("OVRA_SCREENS_OUT");
  if (out == nullptr || *out == '\0') GTEST_SKIP() << "OVRA_SCREENS_OUT is not set";
  std::ofstream(root_ / "config.toml", std::ios::app)
      << "\n[[printers.network]]\nname = \"Zebra ZD421 da expedição — etiquetas de "
         "transportadora, bancada 3\"\nhost = \"127.0.0.1\"\nport = 9\nkind = \"zpl\"\n";
  std::string config;
  {
    std::ifstream in(root_ / "config.toml");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string long_name =
      "Balcão de expedição da filial Jardim Botânico — Porto Alegre, turno da noite";
  const auto at = config.find("station_name = \"Balcão\"");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, std::string("station_name = \"Balcão\"").size(),
                 "station_name = \"" + long_name + "\"");
  std::ofstream(root_ / "config.toml", std::ios::trunc) << config;
  const auto shoot = [&](const fs::path& png) {
    GdkPixbuf* shot = wm_->screen();
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr)) << png;
    g_object_unref(shot);
  };
  const std::vector<std::pair<std::string, std::string>> as_for_people = {
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};
  std::string why;
  ASSERT_TRUE(wm_->start(WindowManager::Edge::Bottom, 40, why)) << why;
  for (const bool composited : {false, true}) {
    if (composited) {
      if (!WindowManager::compositor_installed()) break;
      ASSERT_TRUE(wm_->start_compositor(why)) << why;
    }
    for (const bool dark : {false, true}) {
      for (const bool stopped : {false, true}) {
        const std::string name = std::string(composited ? "composited" : "plain") + "-" +
                                 (dark ? "dark" : "light") + "-" +
                                 (stopped ? "stopped" : "running");
        SCOPED_TRACE(name);
        const fs::path dir = fs::path(out) / name;
        fs::create_directories(dir);
        if (stopped) {
          agent_.reset();
        } else if (!agent_) {
          ASSERT_TRUE(start_agent());
        }
        const std::vector<std::string> shown =
            stopped ? std::vector<std::string>{"Serviço parado"}
                    : std::vector<std::string>{"Tudo certo", "Zebra ZD421"};
        FakeWatcher watcher;
        ProbedProgram tray({}, socket(), root_ / ("home-" + name), dark ? "Adwaita:dark" : "",
                           as_for_people);
        ASSERT_TRUE(
            testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
        ASSERT_TRUE(tray.running());
        ASSERT_FALSE(tray.wait_for_texts("main", stopped ? std::vector<std::string>{"Serviço"}
                                                         : std::vector<std::string>{"Online"})
                         .empty());
        ASSERT_TRUE(tray.snapshot("main", dir / "main-page.png"));
        shoot(dir / "main-screen.png");
        GVariant* done = watcher.call(watcher.registered()->first, "/StatusNotifierItem",
                                      "org.kde.StatusNotifierItem", "Activate",
                                      g_variant_new("(ii)", 1200, 1004), "()");
        ASSERT_NE(done, nullptr);
        g_variant_unref(done);
        ASSERT_FALSE(tray.wait_for_texts("popover", shown).empty());
        ASSERT_TRUE(tray.snapshot("popover", dir / "popover-page.png"));
        shoot(dir / "popover-screen.png");
        ProbedProgram setup({"--setup"}, socket(), root_ / ("home-" + name),
                            dark ? "Adwaita:dark" : "", as_for_people);
        ASSERT_FALSE(
            setup.wait_for_texts("setup", {"Imprima de qualquer sistema, nesta bancada."}).empty());
        ASSERT_TRUE(setup.snapshot("setup", dir / "setup-page.png"));
        shoot(dir / "setup-screen.png");
      }
    }
  }
}

// Escape typed on the open popover closes it, at every opening, not only the first.
TEST_F(AgentScreens, EscapeClosesThePopoverAtEveryOpening) {
  if (!WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
  testing::TestKeyboard keyboard;
  if (!keyboard.usable()) GTEST_SKIP() << "no XTest on the test display";
  WindowManager wm;
  std::string why;
  ASSERT_TRUE(wm.start(WindowManager::Edge::Bottom, 40, why)) << why;
  FakeWatcher watcher;
  ProbedProgram tray({"--tray"}, socket(), root_ / "home");
  ASSERT_TRUE(testing::pump_until([&] { return watcher.registered() || !tray.running(); }, kLimit));
  ASSERT_TRUE(tray.running());
  unsigned long popover = 0;
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("opening " + std::to_string(round));
    GVariant* done = watcher.call(watcher.registered()->first, "/StatusNotifierItem",
                                  "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 640, 1004), "()");
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
    ASSERT_FALSE(tray.wait_for_texts("popover", {"Serviço parado"}).empty());
    if (popover == 0) {
      popover = tray.window_id("popover");
      ASSERT_NE(popover, 0u);
      wm.watch(popover);
    }
    ASSERT_TRUE(testing::pump_until([&] { return wm.active_window() == popover; }, 30s));
    ASSERT_TRUE(tray.wait_for_focus("popover"));
    keyboard.press({}, "Escape");
    ASSERT_TRUE(testing::pump_until([&] { return !wm.rect(popover).has_value(); }, 30s));
  }
}

}  // namespace
}  // namespace ovra::desktop::gtk
