// ovra-desktop-bench: the built `ovra --tray` on a private Xvfb and session bus, with a stand-in
// panel that hosts its tray icon. Prints the private memory of the program and of the helpers it
// started (WebKit's network and web processes), idle and after its windows were opened and
// closed, and how long a click on the icon takes to show the popover. No agent runs: the pages
// show the agent as unreachable, as on a station whose service is stopped.
//
//   ovra-desktop-bench [--ovra PATH]... [--rounds N] [--settle-secs S] [--clicks N] [--shots DIR]
//
// Several --ovra take turns, each round in the same order, and a summary gives each figure's
// median per program: a build of an older revision measured beside the new one on the same
// machine at the same time. --shots keeps the screen as the first popover and the main window
// map, and 150 ms later: what a person sees of their first opening.

#include <gtk/gtk.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_helper.hpp"
#include "mapped_windows_helper.hpp"
#include "session_helper.hpp"
#include "watcher_helper.hpp"

namespace ovra::bench {
namespace {

namespace fs = std::filesystem;
namespace dt = ovra::desktop::gtk::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Ovra";  // the main window's and the popover's

struct Options {
  std::vector<fs::path> programs;  // the built `ovra` when none is given
  std::chrono::seconds settle{5};
  std::size_t clicks = 10;
  std::size_t rounds = 1;
  fs::path shots;  // when set: the screen as the first popover and main window map, and after
};

std::uint64_t status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `pid` and every process below it.
std::vector<pid_t> tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream list(task.path() / "children");
      for (pid_t child = 0; list >> child;) out.push_back(child);
    }
  }
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Private memory of the program and its helpers, in MB, and each process's share.
struct Memory {
  double total_mb = 0;
  std::string parts;
};
Memory private_memory(pid_t pid) {
  Memory memory;
  for (pid_t each : tree(pid)) {
    const double mb = static_cast<double>(status_kb(each, "RssAnon")) / 1024.0;
    memory.total_mb += mb;
    if (!memory.parts.empty()) memory.parts += ", ";
    memory.parts += name_of(each) + " " + fixed(mb, 1);
  }
  return memory;
}

// Runs the main loop for `span`: the program settles while the X and bus notices are served.
void pump_for(std::chrono::milliseconds span) {
  bool over = false;
  g_timeout_add(
      static_cast<guint>(span.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  (void)dt::pump_until([&] { return over; }, std::chrono::seconds(600));
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The whole screen as the display holds it now, as a PNG file.
void save_screen(const fs::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return;
  fs::create_directories(path.parent_path());
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// What a person sees of a window's first opening: the screen the moment it maps, and a little
// later.
void first_sight(const Options& options, const std::string& name) {
  if (options.shots.empty()) return;
  save_screen(options.shots / (name + "-mapped.png"));
  pump_for(std::chrono::milliseconds(150));
  save_screen(options.shots / (name + "-150ms.png"));
}

// Whether the screen's lower right corner, where the popover opens for the clicks below, shows
// anything but the display's black background: the popover's page has been drawn.
bool corner_drawn() {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, width - 380, height - 620, 380, 620);
  if (shot == nullptr) return false;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  std::size_t lit = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] > 16 || p[1] > 16 || p[2] > 16) ++lit;
    }
  }
  g_object_unref(shot);
  return lit > 10000;  // a good part of the panel, not a stray border
}

struct Row {
  std::string what;
  std::string measured;
  std::string aim;
  std::optional<bool> met;
};

// One run of one program: its table, and the figures the summary compares.
struct Run {
  std::vector<Row> rows;
  std::vector<std::pair<std::string, double>> figures;
};

void print_rows(const std::vector<Row>& rows) {
  std::size_t what = 6;
  std::size_t measured = 8;
  for (const auto& row : rows) {
    what = std::max(what, row.what.size());
    if (!row.aim.empty()) measured = std::max(measured, row.measured.size());
  }
  for (const auto& row : rows) {
    if (row.aim.empty()) {  // a breakdown line, too long for the column
      std::printf("%-*s  %s\n", static_cast<int>(what), row.what.c_str(), row.measured.c_str());
      continue;
    }
    std::printf("%-*s  %*s  %-8s  %s\n", static_cast<int>(what), row.what.c_str(),
                static_cast<int>(measured), row.measured.c_str(), row.aim.c_str(),
                row.met ? (*row.met ? "ok" : "MISSED") : "");
  }
}

// `previous`: the icon of the program measured before, which must not be taken for this one's.
std::optional<Run> measure(const Options& options, const fs::path& ovra, const std::string& tag,
                           dt::FakeWatcher& watcher, std::optional<std::string>& previous) {
  Run run;
  auto& rows = run.rows;
  dt::MappedWindows mapped;
  dt::Child program({ovra.string(), "--tray"});
  const auto fail = [&](const std::string& what) -> std::optional<Run> {
    std::fprintf(stderr, "ovra-desktop-bench: %s: %s\n", ovra.c_str(), what.c_str());
    return std::nullopt;
  };
  const auto ours = [&] {
    return watcher.registered().has_value() && watcher.registered()->first != previous;
  };
  if (!dt::pump_until([&] { return ours() || program.status; })) {
    return fail("the tray icon was never registered");
  }
  if (program.status) return fail("ovra --tray ended");
  const std::string service = watcher.registered()->first;
  previous = service;
  const auto memory_row = [&](const std::string& when, bool aimed) {
    pump_for(options.settle);
    const auto memory = private_memory(program.pid);
    rows.push_back({"ovra --tray, private memory (RssAnon), " + when,
                    fixed(memory.total_mb, 1) + " MB", aimed ? "<= 60 MB" : "-",
                    aimed ? std::optional<bool>(memory.total_mb <= 60.0) : std::nullopt});
    rows.push_back({"  by process (" + std::to_string(tree(program.pid).size()) + ")", memory.parts,
                    "", std::nullopt});
    return memory.total_mb;
  };
  std::fprintf(stderr, "== %s: idle, no window opened\n", ovra.c_str());
  run.figures.emplace_back("idle, no window opened (MB)",
                           memory_row("idle, no window opened", true));

  // A click on the icon shows the popover; the next click hides it.
  std::fprintf(stderr, "== %zu clicks on the tray icon\n", options.clicks);
  std::vector<double> shown_ms;
  double drawn_ms = 0;
  for (std::size_t i = 0; i < options.clicks; ++i) {
    const auto start = Clock::now();
    GVariant* reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 1200, 1010), "()");
    if (reply != nullptr) g_variant_unref(reply);
    if (!dt::pump_until([&] { return mapped.shown(kTitle); })) {
      return fail("the popover did not show");
    }
    shown_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i == 0) {
      // What the operator waits for is the panel on the screen, not its window. Another client's
      // drawing wakes nobody here: the screen is looked at every 5 ms.
      const guint tick = g_timeout_add(
          5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      const bool drawn = dt::pump_until([&] { return corner_drawn(); });
      g_source_remove(tick);
      if (!drawn) return fail("the popover stayed blank");
      drawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      first_sight(options, ovra.filename().string() + "-" + tag + "-popover");
    }
    pump_for(std::chrono::milliseconds(300));
    reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 1200, 1010), "()");
    if (reply != nullptr) g_variant_unref(reply);
    if (!dt::pump_until([&] { return !mapped.shown(kTitle); })) {
      return fail("the popover did not hide on the second click");
    }
  }
  rows.push_back({"tray click to popover mapped, first click", fixed(shown_ms.front(), 0) + " ms",
                  "-", std::nullopt});
  run.figures.emplace_back("click to popover, first (ms)", shown_ms.front());
  rows.push_back({"tray click to popover drawn on the screen, first click",
                  fixed(drawn_ms, 0) + " ms", "-", std::nullopt});
  run.figures.emplace_back("click to popover drawn, first (ms)", drawn_ms);
  const double p50 = percentile(shown_ms, 0.5);
  rows.push_back(
      {"tray click to popover mapped, p50 (" + std::to_string(options.clicks) + " clicks)",
       fixed(p50, 0) + " ms", "-", std::nullopt});
  run.figures.emplace_back("click to popover, p50 (ms)", p50);

  std::fprintf(stderr, "== main window opened from the menu and closed\n");
  const auto open = watcher.menu_item(service, "Abrir Ovra");
  if (!open) return fail("no \"Abrir Ovra\" in the tray menu");
  const auto opening = Clock::now();
  watcher.click(service, *open);
  if (!dt::pump_until([&] { return mapped.shown(kTitle); })) {
    return fail("the main window did not show");
  }
  const double main_ms = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
  first_sight(options, ovra.filename().string() + "-" + tag + "-main");
  rows.push_back({"tray menu \"Abrir Ovra\" to main window mapped (first time)",
                  fixed(main_ms, 0) + " ms", "-", std::nullopt});
  run.figures.emplace_back("\"Abrir Ovra\" to main window, first (ms)", main_ms);
  pump_for(options.settle);
  mapped.close(kTitle);
  if (!dt::pump_until([&] { return !mapped.shown(kTitle); })) {
    return fail("the main window did not close");
  }
  if (program.status) return fail("ovra ended when its window closed");
  run.figures.emplace_back(
      "idle after both windows opened and closed (MB)",
      memory_row("idle after the main window and the popover were opened and closed", false));
  return run;
}

int run(const Options& options) {
  std::string why;
  if (dt::desktop_session(why) == nullptr) {
    std::fprintf(stderr, "ovra-desktop-bench: no test desktop: %s\n", why.c_str());
    return 1;
  }
  dt::FakeWatcher watcher;
  std::optional<std::string> previous;
  // figures[program][figure] over the rounds
  std::vector<std::vector<std::vector<double>>> figures(options.programs.size());
  std::vector<std::string> names;
  for (std::size_t round = 1; round <= options.rounds; ++round) {
    // The programs take turns, so that a change in the machine's load touches them alike.
    for (std::size_t i = 0; i < options.programs.size(); ++i) {
      const fs::path& ovra = options.programs[i];
      const auto run =
          measure(options, ovra, "p" + std::to_string(i + 1) + "-r" + std::to_string(round),
                  watcher, previous);
      if (!run) return 1;
      std::printf(
          "\nround %zu: %s under Xvfb, no agent running; the machine may be shared "
          "(figures move with its load)\n\n",
          round, ovra.c_str());
      print_rows(run->rows);
      figures[i].resize(run->figures.size());
      names.clear();
      for (std::size_t f = 0; f < run->figures.size(); ++f) {
        figures[i][f].push_back(run->figures[f].second);
        names.push_back(run->figures[f].first);
      }
    }
  }
  if (options.programs.size() < 2 && options.rounds < 2) return 0;
  std::printf(
      "\nmedian of %zu round(s); the first round's first click also pays for a cold cache "
      "(fonts, media registry) in the session's fresh home\n\n",
      options.rounds);
  std::printf("%-48s", "");
  for (std::size_t i = 0; i < options.programs.size(); ++i) {
    std::printf("  %s", options.programs[i].c_str());
  }
  std::printf("\n");
  for (std::size_t f = 0; f < names.size(); ++f) {
    std::printf("%-48s", names[f].c_str());
    for (std::size_t i = 0; i < options.programs.size(); ++i) {
      const std::string value = fixed(percentile(figures[i][f], 0.5), 1);
      std::printf("  %*s", static_cast<int>(options.programs[i].string().size()), value.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace
}  // namespace ovra::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ovra::bench::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--ovra") {
      options.programs.emplace_back(value);
    } else if (arg == "--shots") {
      options.shots = value;
    } else if (arg == "--rounds") {
      options.rounds = std::max<std::size_t>(1, std::strtoull(value, nullptr, 10));
    } else if (arg == "--settle-secs") {
      options.settle = std::chrono::seconds(std::strtoull(value, nullptr, 10));
    } else if (arg == "--clicks") {
      options.clicks = std::max<std::size_t>(1, std::strtoull(value, nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: ovra-desktop-bench [--ovra PATH]... [--rounds N] [--settle-secs S] "
                   "[--clicks N] [--shots DIR]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) return 2;
  if (options.programs.empty())
    options.programs.emplace_back(std::filesystem::path(OVRA_BENCH_BIN_DIR) / "ovra");
  return ovra::bench::run(options);
}
