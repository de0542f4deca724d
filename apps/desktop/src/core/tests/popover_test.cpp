#include "ovra/desktop/popover.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ovra/desktop/grants.hpp"

namespace ovra::desktop {
namespace {

using std::chrono::milliseconds;
using Loss = PopoverClock::FocusLoss;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(10);

TEST(PopoverPlacement, EdgesMarginsAndScale) {
  struct Case {
    const char* name;
    PixelRect icon;
    double w, h;
    PixelRect area;
    double scale;
    PopoverPosition want;
  };
  const PixelRect screen{0, 0, 1920, 1040};
  const std::vector<Case> cases = {
      // Taskbar at the bottom: bottom edge 12 above the work area's bottom.
      {"bottom", {900, 1050, 24, 24}, 340, 520, screen, 1.0, {742, 508}},
      // Taskbar at the top: top edge 12 below the work area's top.
      {"top", {900, 5, 24, 24}, 340, 520, {0, 40, 1920, 1040}, 1.0, {742, 52}},
      // Exactly in the middle counts as the upper half.
      {"middle", {900, 520, 24, 24}, 340, 520, screen, 1.0, {742, 12}},
      // Near the right edge: stays 12 inside.
      {"right edge", {1910, 1050, 24, 24}, 340, 520, screen, 1.0, {1568, 508}},
      {"left edge", {0, 1050, 24, 24}, 340, 520, screen, 1.0, {12, 508}},
      // Scale 1.5: the margin is 18.
      {"scaled", {2870, 1570, 36, 36}, 510, 780, {0, 0, 2880, 1560}, 1.5, {2352, 762}},
      // A second monitor to the left of the primary one.
      {"negative x", {-300, 1050, 24, 24}, 340, 520, {-1920, 0, 1920, 1040}, 1.0, {-458, 508}},
      // Narrower than the popover and its margins: still placed, at the left margin.
      {"narrow", {100, 500, 24, 24}, 340, 520, {0, 0, 300, 1040}, 1.0, {12, 12}},
      // Taller than the work area: the top edge stays inside, under a panel at the bottom too.
      {"too tall", {900, 1050, 24, 24}, 340, 1100, screen, 1.0, {742, 12}},
      {"too tall, top", {900, 5, 24, 24}, 340, 1100, {0, 40, 1920, 1040}, 1.0, {742, 52}},
      // Halves round away from zero.
      {"half", {0.5, 0, 0, 0}, 0, 0, {-100, 0, 300, 100}, 0.0, {1, 0}},
      {"minus half", {-0.5, 0, 0, 0}, 0, 0, {-100, 0, 300, 100}, 0.0, {-1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_popover(c.icon, c.w, c.h, c.area, c.scale), c.want) << c.name;
  }
}

TEST(PopoverPlacement, PixelConversionClampsAndRounds) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {2.5, 3},
      {-2.5, -3},
      {2.49, 2},
      {1e12, hi},
      {-1e12, lo},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), hi},
  };
  for (auto [in, want] : cases) EXPECT_EQ(to_pixel(in), want) << in;
  EXPECT_EQ(popover_max_height({0, 40, 1920, 1040}, 1.5), 1040 - 36);
  EXPECT_EQ(popover_max_height({0, 0, 1920, 20}, 1.0), 0);
  EXPECT_TRUE(popover_needs_resize(149, 1.5));
  EXPECT_FALSE(popover_needs_resize(150, 1.5));
}

TEST(PopoverClockRules, FocusLossAndClickGuard) {
  PopoverClock clock;
  std::vector<Loss> acted;
  auto record = [&](Loss l) { acted.push_back(l); };

  // Never shown: a focus loss hides.
  EXPECT_EQ(clock.on_focus_lost(t0, record), Loss::Hide);
  // A hidden popover hid itself 249 ms ago: the click is ignored and nothing is remembered.
  EXPECT_FALSE(clock.begin_show(t0 + milliseconds(249), false));
  // A visible popover without the focus skips the guard.
  EXPECT_TRUE(clock.begin_show(t0 + milliseconds(100), true));
  // Shown at +100: a loss at +499 takes the focus back, at +500 hides.
  EXPECT_EQ(clock.on_focus_lost(t0 + milliseconds(499), record), Loss::TakeFocusBack);
  EXPECT_EQ(clock.on_focus_lost(t0 + milliseconds(500), record), Loss::Hide);
  // 250 ms after that self-hide the click opens again.
  EXPECT_TRUE(clock.begin_show(t0 + milliseconds(750), false));
  // A clock that reads earlier than the showing counts as no time passed.
  EXPECT_EQ(clock.on_focus_lost(t0, record), Loss::TakeFocusBack);
  EXPECT_EQ(acted,
            (std::vector<Loss>{Loss::Hide, Loss::TakeFocusBack, Loss::Hide, Loss::TakeFocusBack}));
}

TEST(FrontendGrants, WindowLabelPageAndOperation) {
  struct Case {
    const char* label;
    const char* page;
    const char* name;
    CallCheck want;
  };
  const std::vector<Case> cases = {
      {"main", "ovra://app/index.html", "window.hide", CallCheck::ShellOperation},
      {"popover", "ovra://app/index.html?view=popover", "window.set_position",
       CallCheck::ShellOperation},
      {"setup", "ovra://app/index.html?view=setup", "autostart.enable", CallCheck::ShellOperation},
      {"main", "ovra://app/index.html", "app.version", CallCheck::ShellOperation},
      // Outside the granted list, from a granted window.
      {"main", "ovra://app/index.html", "window.show", CallCheck::Refused},
      {"main", "ovra://app/index.html", "window.set_focus", CallCheck::Refused},
      {"main", "ovra://app/index.html", "window.set_always_on_top", CallCheck::Refused},
      {"main", "ovra://app/index.html", "opener.open_url", CallCheck::Refused},
      // Another window gets no shell operation, but the commands.
      {"other", "ovra://app/index.html", "window.hide", CallCheck::Refused},
      {"other", "ovra://app/index.html", "agent_call", CallCheck::Command},
      {"main", "ovra://app/index.html", "agent_call", CallCheck::Command},
      // Pages that are not the program's own get nothing.
      {"main", "https://example.com/", "agent_call", CallCheck::Refused},
      {"main", "ovra://app.example.com/", "window.hide", CallCheck::Refused},
      {"main", "ovra://app:8080/index.html", "agent_call", CallCheck::Refused},
      {"main", "ovra://apps/index.html", "agent_call", CallCheck::Refused},
      {"main", "about:blank", "agent_call", CallCheck::Refused},
      {"main", "", "agent_call", CallCheck::Refused},
      {"main", "ovra://app/index.html", "", CallCheck::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_call(c.label, c.page, c.name), c.want)
        << c.label << " " << c.page << " " << c.name;
  }
  EXPECT_EQ(granted_shell_operations().size(), 50u);
}

}  // namespace
}  // namespace ovra::desktop
