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
#include <set>
#include <string>
#include <vector>

#include "child_helper.hpp"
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
  ProbedProgram(const std::vector<std::string>& args, const fs::path& socket, const fs::path& home,
                const std::string& theme = {})
      : child_(with_program(args), environment(socket, home, theme)) {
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

  static std::vector<std::pair<std::string, std::string>> environment(const fs::path& socket,
                                                                      const fs::path& home,
                                                                      const std::string& theme) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"OVRA_IPC_PATH", socket.string()},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"TSAN_OPTIONS", thread_checker_options()}};
    if (!theme.empty()) env.emplace_back("GTK_THEME", theme);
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

}  // namespace
}  // namespace ovra::desktop::gtk
