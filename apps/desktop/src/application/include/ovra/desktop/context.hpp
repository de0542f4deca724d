#pragma once

// The fixed description of the desktop program that start-up hands to the shell: identity, the
// windows, the front end's security policy and where its pages live.

#include <span>
#include <string>
#include <string_view>

#include "ovra/desktop/autostart.hpp"  // kAppIdentifier
#include "ovra/desktop/grants.hpp"     // kAppOrigin

namespace ovra::desktop {

inline constexpr std::string_view kProductName = "Ovra";
inline constexpr std::string_view kProgramName = "ovra";
inline constexpr std::string_view kPackageName = "ovra-desktop";
inline constexpr std::string_view kPackageDescription =
    "App de bandeja do Ovra: status, impressoras, fila e diagnóstico, falando com o serviço "
    "OvraAgent pela interface local.";

// The scheme of the front end's own origin (kAppOrigin); every window page lives under it.
inline constexpr std::string_view kAppScheme = "ovra";

// "ovra://app/" followed by a page such as "index.html?view=popover".
[[nodiscard]] std::string app_page_url(std::string_view page);

// The policy sent with every HTML page: scripts, styles, frames and media only from the
// program's origin, images and fonts also from data URLs, inline styles allowed, and no
// connection anywhere (calls reach the program through the script message handler).
[[nodiscard]] std::string_view content_security_policy() noexcept;

struct WindowDef {
  std::string_view label;
  std::string_view page;  // relative to the origin
  std::string_view title;
  double width = 0;
  double height = 0;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;  // the front end draws its own bar
  bool visible = false;
  bool transparent = false;
  bool always_on_top = false;
  bool taskbar = true;
  bool shadow = true;
  // The colour at the top of the page in the light and the dark theme (CSS), shown behind it
  // until its first frame; empty: the GTK theme's.
  std::string_view light_backdrop{};
  std::string_view dark_backdrop{};
};

// `main` and `popover`, created hidden at start-up.
[[nodiscard]] std::span<const WindowDef> startup_windows() noexcept;
// `setup`, created in setup mode only.
[[nodiscard]] const WindowDef& setup_window() noexcept;

}  // namespace ovra::desktop
