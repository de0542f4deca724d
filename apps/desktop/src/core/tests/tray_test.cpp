/*
 * Tests how the tray reads an agent snapshot: its kind, status text, tooltip, station label, queue
 * length and printer names. It also tests the icon names and sizes, and refresh_tray and
 * animate_tray against a recording shell and a fake clock. Readings are checked through case
 * tables. The refresh tests inspect the shell's log of image, tooltip and menu calls, and the kind
 * kept in the TrayCache. The fixture wires one DesktopApp to the clock, the cache, the shell and a
 * one-thread runtime, started per test and shut down after it.
 */
#include "ovra/desktop/tray.hpp"

#include <gtest/gtest.h>

#include "ovra/desktop/app.hpp"
#include "ovra/desktop/testing/fake_clock.hpp"
#include "ovra/desktop/testing/recording_shell.hpp"
#include "ovra/desktop/tray_menu.hpp"
#include "ovra/ipc_client/testing/spawn.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::desktop {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::RecordingShell;

// A snapshot from texts: `status` "none" for no status.
Snapshot snap(bool linked, const char* status, const char* printers = "[]", bool can = false) {
  Snapshot s;
  s.linked = linked;
  s.can_mutate = can;
  // "none" leaves `status` empty, as in a snapshot that has no status; any other text must be
  // valid JSON, or json::parse throws.
  if (std::string_view(status) != "none") s.status = json::parse(status);
  // Elements are pushed as they are, non-objects included, so the readers' own filtering can be
  // tested.
  for (auto& p : json::parse(printers)) s.printers.push_back(p);
  return s;
}

// The table fixes the order of precedence. An unlinked or default snapshot is always "Serviço
// parado". Next comes a printer whose state is exactly "error", then an offline or unauthorized
// connection, then a boolean `paused`, then a non-null current_job (even 0). A starting
// connection, a missing status or a malformed connection reads Syncing, while an unknown state
// string reads Online.
TEST(TrayReadings, KindStatusTextAndLabel) {
  struct Case {
    Snapshot s;
    TrayKind kind;
    const char* text;
    const char* label;
  };
  // The printer's name plays no part in the label, which comes only from a string station_name.
  const char* idle = R"([{"system_name":"Zebra","state":"idle"}])";
  const char* errs =
      R"([{"system_name":"A","state":"offline"},{"system_name":"B","state":"error"},)"
      R"({"system_name":"C","state":"error"}])";
  // The label is station_name whenever it is a string, even an empty one or one on an unlinked
  // snapshot; otherwise it is "Ovra".
  const std::vector<Case> cases = {
      {Snapshot{}, TrayKind::Error, "Serviço parado", "Ovra"},
      {snap(false, R"({"connection":{"state":"online"},"station_name":"Loja"})"), TrayKind::Error,
       "Serviço parado", "Loja"},
      {snap(true, R"({"connection":{"state":"online"},"station_name":"Loja"})", idle),
       TrayKind::Online, "Tudo certo", "Loja"},
      {snap(true, R"({"connection":{"state":"polling"}})", idle), TrayKind::Polling,
       "Online por polling", "Ovra"},
      {snap(true, R"({"connection":{"state":"starting"}})"), TrayKind::Syncing, "Conectando",
       "Ovra"},
      {snap(true, "none"), TrayKind::Syncing, "Conectando", "Ovra"},
      {snap(true, R"({"connection":{"state":5}})"), TrayKind::Syncing, "Conectando", "Ovra"},
      {snap(true, R"({"connection":"online"})"), TrayKind::Syncing, "Conectando", "Ovra"},
      {snap(true, R"({"connection":{"state":"mystery"}})"), TrayKind::Online, "Tudo certo", "Ovra"},
      // A printer in error wins over a pause and an offline connection; the first is named.
      {snap(true, R"({"connection":{"state":"offline"},"paused":true})", errs), TrayKind::Error,
       "B com erro", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"}})", R"([{"state":"error"}])"),
       TrayKind::Error, "Impressora com erro", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"}})",
            R"([{"system_name":"A","state":"offline"}])"),
       TrayKind::Online, "Tudo certo", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"}})",
            R"([{"system_name":"A","state":"Error"}])"),
       TrayKind::Online, "Tudo certo", "Ovra"},
      {snap(true, R"({"connection":{"state":"offline"},"paused":true})"), TrayKind::Error,
       "Sem conexão", "Ovra"},
      {snap(true, R"({"connection":{"state":"unauthorized"}})"), TrayKind::Error,
       "Estação desconectada", "Ovra"},
      {snap(true, R"({"connection":{"state":"online","current_job":"j1"},"paused":true})"),
       TrayKind::Paused, "Pausado", "Ovra"},
      {snap(true, R"({"connection":{"state":"starting"},"paused":true})"), TrayKind::Paused,
       "Pausado", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"},"paused":"true"})"), TrayKind::Online,
       "Tudo certo", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"},"paused":1})"), TrayKind::Online,
       "Tudo certo", "Ovra"},
      {snap(true, R"({"connection":{"state":"polling","current_job":"j1"}})"), TrayKind::Printing,
       "Imprimindo", "Ovra"},
      {snap(true, R"({"connection":{"state":"starting","current_job":0}})"), TrayKind::Printing,
       "Imprimindo", "Ovra"},
      {snap(true, R"({"connection":{"state":"online","current_job":null}})"), TrayKind::Online,
       "Tudo certo", "Ovra"},
      {snap(true, R"({"connection":{"state":"online"},"station_name":""})"), TrayKind::Online,
       "Tudo certo", ""},
      {snap(true, R"({"connection":{"state":"online"},"station_name":7})"), TrayKind::Online,
       "Tudo certo", "Ovra"},
  };
  // The index streamed into each failure names the failing case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(tray_kind(c.s), c.kind) << i;
    EXPECT_EQ(status_text(c.s), c.text) << i;
    // The tooltip always prefixes "Ovra · ", whatever the station label is.
    EXPECT_EQ(tray_tooltip(c.s), std::string("Ovra · ") + c.text) << i;
    EXPECT_EQ(station_label(c.s), c.label) << i;
  }
}

// Only a non-negative integer queue_len counts. Negative, fractional, string or missing values,
// and a status that is not an object, all read 0.
TEST(TrayReadings, QueueLengthAndPrinterNames) {
  const std::vector<std::pair<const char*, std::uint64_t>> queue = {{R"({"queue_len":3})", 3},
                                                                    {R"({"queue_len":0})", 0},
                                                                    {R"({"queue_len":-2})", 0},
                                                                    {R"({"queue_len":2.5})", 0},
                                                                    {R"({"queue_len":"3"})", 0},
                                                                    {"{}", 0},
                                                                    {"[]", 0}};
  for (const auto& [status, expected] : queue) {
    EXPECT_EQ(queue_length(snap(true, status)), expected) << status;
  }
  EXPECT_EQ(queue_length(snap(true, "none")), 0u);
  // Only string names are kept, in array order with no sorting, so "B" stays before "A"; the
  // numeric name and the bare string are skipped.
  EXPECT_EQ(printer_names(snap(true, "{}",
                               R"([{"system_name":"B"},{"system_name":1},"x",)"
                               R"({"system_name":"A"}])")),
            (std::vector<std::string>{"B", "A"}));
}

TEST(TrayIcons, NamesSizesAndThemes) {
  const auto names = tray_icon_names();
  // 52 matches five still kinds at two sizes and two themes (20), plus eight syncing frames at the
  // same four (32).
  ASSERT_EQ(names.size(), 52u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "error-16-dark");
  EXPECT_EQ(names.back(), "syncing-7-32-light");
  // A frame is named only for Syncing: the 5 passed with Online does not appear in the name.
  EXPECT_EQ(tray_icon_name(TrayKind::Online, 5, 16, false), "online-16-dark");
  EXPECT_EQ(tray_icon_name(TrayKind::Syncing, 3, 32, true), "syncing-3-32-light");
  // An unknown scale, or any scale below 1.5, picks 16 px; 1.5 and above pick 32 px.
  const std::vector<std::pair<std::optional<double>, unsigned>> sizes = {
      {std::nullopt, 16}, {1.0, 16}, {1.25, 16}, {1.49, 16}, {1.5, 32}, {2.0, 32}};
  for (const auto& [scale, size] : sizes) {
    // value_or(-1) gives the unknown-scale case a printable marker in failures.
    EXPECT_EQ(tray_icon_size(scale), size) << scale.value_or(-1);
  }
}

class TrayRefreshTest : public ::testing::Test {
 protected:
  TrayRefreshTest() {
    // The app is fully wired before the runtime starts, so any task on its thread sees the fake
    // clock, the cache and the shell.
    app_.clock = clock_;
    app_.tray_cache = std::make_shared<TrayCache>();
    app_.tray = shell_;
    app_.executor = rt_.executor();
    rt_.start();
  }
  // The destructor body runs before members are destroyed, so the runtime's thread stops before
  // the app, shell and clock go away.
  ~TrayRefreshTest() override { rt_.shutdown(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  // A single thread, so the animation and any refresh run there one at a time.
  runtime::Runtime rt_{1};
  DesktopApp app_;
};

// Every refresh sets the image, then the tooltip. A third "menu" entry appears only when the
// menu's content differs from the one last installed.
TEST_F(TrayRefreshTest, MenuIsRebuiltOnlyWhenWhatItShowsChanged) {
  const char* online = R"({"connection":{"state":"online","current_job":null},"queue_len":0})";
  const char* one_printer = R"([{"system_name":"A","state":"idle"}])";
  struct Step {
    Snapshot s;
    bool rebuilt;
  };
  // Only can_mutate, queue_len and a printer's state change the menu here; repeating a snapshot
  // never rebuilds it.
  const std::vector<Step> steps = {
      {snap(true, online, one_printer), true},  // the first refresh always installs
      {snap(true, online, one_printer), false},
      // A new last_error or current job changes nothing the menu shows... except the header
      // when the kind changes: a job in progress reads "Imprimindo".
      {snap(true, R"({"connection":{"state":"online","last_error":"x"},"queue_len":0})",
            one_printer),
       false},
      {snap(true, online, one_printer, true), true},  // can_mutate
      {snap(true, R"({"connection":{"state":"online"},"queue_len":2})", one_printer, true), true},
      {snap(true, R"({"connection":{"state":"online"},"queue_len":2})",
            R"([{"system_name":"A","state":"printing"}])", true),
       true},
      {snap(true, R"({"connection":{"state":"online"},"queue_len":2})",
            R"([{"system_name":"A","state":"printing"}])", true),
       false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    shell_->clear();
    refresh_tray(app_, steps[i].s);
    const auto log = shell_->log();
    ASSERT_GE(log.size(), 2u) << i;
    // Frame 0, 16 px and dark follow from the shell's default scale and theme.
    EXPECT_EQ(log[0], "image " + tray_icon_name(tray_kind(steps[i].s), 0, 16, false)) << i;
    EXPECT_EQ(log[1], "tooltip " + tray_tooltip(steps[i].s)) << i;
    EXPECT_EQ(log.size() == 3 && log[2] == "menu", steps[i].rebuilt) << i;
    // The cache follows every snapshot's kind, whether or not the menu was rebuilt.
    EXPECT_EQ(app_.tray_cache->kind(), tray_kind(steps[i].s)) << i;
  }
  // A fresh build of the last snapshot equals the installed menu, so skipped rebuilds left nothing
  // stale.
  EXPECT_EQ(shell_->last_menu(), build_tray_menu(steps.back().s));
}

// A failed build leaves nothing recorded as installed, so the same snapshot builds the menu again.
// Meanwhile the icon follows the new scale (1.5 gives 32) and the light theme.
TEST_F(TrayRefreshTest, FailedMenuBuildIsTriedAgainAndNoIconDoesNothing) {
  const Snapshot s = snap(true, R"({"connection":{"state":"online"}})");
  shell_->set_menu_builds(false);
  refresh_tray(app_, s);
  shell_->set_menu_builds(true);
  shell_->set_scale(1.5);
  shell_->set_light(true);
  refresh_tray(app_, s);
  EXPECT_EQ(shell_->log(), (std::vector<std::string>{
                               "image online-16-dark", "tooltip Ovra · Tudo certo", "menu failed",
                               "image online-32-light", "tooltip Ovra · Tudo certo", "menu"}));
  shell_->clear();
  shell_->set_has_icon(false);
  // This unlinked snapshot reads Error, so a cache still at Online shows that the refresh returned
  // before touching it.
  refresh_tray(app_, snap(false, "none"));
  EXPECT_TRUE(shell_->log().empty());
  EXPECT_EQ(app_.tray_cache->kind(), TrayKind::Online);
}

// The refresh draws frame 0, so the animation's frames start at 1 and wrap from 7 back to 0.
TEST_F(TrayRefreshTest, AnimationStepsThroughSyncingFramesAndStopsWithTheKind) {
  refresh_tray(app_, snap(true, R"({"connection":{"state":"starting"}})"));
  shell_->clear();
  runtime::spawn(rt_.executor(), animate_tray(app_), "animation");
  std::vector<std::string> frames;
  for (std::size_t i = 1; i <= 9; ++i) {
    // Both waits hold the test in step with the runtime's thread before the clock moves.
    ASSERT_TRUE(clock_->wait_sleeps(i));
    ASSERT_TRUE(shell_->wait_count("image ", i));
    frames.push_back(shell_->log().back());
    // Each syncing frame asks for a 125 ms sleep.
    clock_->advance(std::chrono::milliseconds(125));
  }
  EXPECT_EQ(frames,
            (std::vector<std::string>{
                "image syncing-1-16-dark", "image syncing-2-16-dark", "image syncing-3-16-dark",
                "image syncing-4-16-dark", "image syncing-5-16-dark", "image syncing-6-16-dark",
                "image syncing-7-16-dark", "image syncing-0-16-dark", "image syncing-1-16-dark"}));
  // The tenth sleep, still in Syncing, is pending when the kind turns Online.
  ASSERT_TRUE(clock_->wait_sleeps(10));
  // The refresh runs on the runtime's thread, as the bridge's does.
  auto refreshed =
      ipc_client::testing::start(rt_.executor(), [](DesktopApp app) -> asio::awaitable<void> {
        refresh_tray(app, snap(true, R"({"connection":{"state":"online"}})"));
        co_return;
      }(app_));
  // get waits for the refresh to finish, so the kind has changed before the pending sleep is
  // released.
  ipc_client::testing::get(refreshed);
  clock_->advance(std::chrono::milliseconds(125));
  ASSERT_TRUE(clock_->wait_sleeps(11));
  clock_->advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(clock_->wait_sleeps(12));
  const auto sleeps = clock_->sleeps();
  // Sleeps 1 to 10 were 125 ms. Once the kind is Online, the animation keeps going but asks for
  // 400 ms, and draws no further syncing frame.
  EXPECT_EQ(sleeps[9], std::chrono::milliseconds(125));
  EXPECT_EQ(sleeps[10], std::chrono::milliseconds(400));
  EXPECT_EQ(sleeps[11], std::chrono::milliseconds(400));
  EXPECT_EQ(shell_->entries("image ").back(), "image online-16-dark");
}

}  // namespace
}  // namespace ovra::desktop
