#include "ovra/desktop/context.hpp"

#include <array>

namespace ovra::desktop {

namespace {

constexpr std::array<WindowDef, 2> kStartupWindows{{
    {.label = "main",
     .page = "index.html",
     .title = "Ovra",
     .width = 1040,
     .height = 700,
     .min_width = 860,
     .min_height = 560,
     .centered = true,
     .light_backdrop = "#ece8e3",
     .dark_backdrop = "#141210"},
    {.label = "popover",
     .page = "index.html?view=popover",
     .title = "Ovra",
     .width = 340,
     .height = 520,
     .resizable = false,
     .maximizable = false,
     .minimizable = false,
     .transparent = true,
     .always_on_top = true,
     .taskbar = false,
     // Where no compositor draws it over the desktop: its glass made opaque.
     .light_backdrop = "#faf9f7",
     .dark_backdrop = "#221f1c"},
}};

constexpr WindowDef kSetupWindow{.label = "setup",
                                 .page = "index.html?view=setup",
                                 .title = "Instalar o Ovra",
                                 .width = 760,
                                 .height = 540,
                                 .centered = true,
                                 .resizable = false,
                                 .maximizable = false,
                                 .visible = true,
                                 // The setup page is light in both themes.
                                 .light_backdrop = "#fff",
                                 .dark_backdrop = "#fff"};

}  // namespace

std::string app_page_url(std::string_view page) {
  std::string url(kAppOrigin);
  url.push_back('/');
  url.append(page);
  return url;
}

std::string_view content_security_policy() noexcept {
  // The front end talks to the program through the web view's script message handler, which no
  // policy governs, so no connection source is needed beside the shell's `ipc:` scheme.
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; connect-src ipc:";
}

std::span<const WindowDef> startup_windows() noexcept { return kStartupWindows; }
const WindowDef& setup_window() noexcept { return kSetupWindow; }

}  // namespace ovra::desktop
