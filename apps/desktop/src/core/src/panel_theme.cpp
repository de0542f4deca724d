/*
 * Decides whether the desktop panel is light. panel_is_light walks the colon-separated desktop
 * names in order, and the first one it recognises decides: desktops with dark panels give false,
 * KDE follows its colour scheme, and the GTK-themed desktops follow the GTK dark preference. With
 * no recognised name, the GTK preference decides. kde_scheme_is_dark reads that colour scheme from
 * the text of kdeglobals.
 */
#include "ovra/desktop/panel_theme.hpp"

#include <array>
#include <charconv>

namespace ovra::desktop {

namespace {

enum class Panel { Dark, Kde, GtkTheme, Unknown };

Panel panel_of(std::string_view name) noexcept {
  for (std::string_view dark : {"GNOME", "Unity", "X-Cinnamon", "Cinnamon", "Budgie", "Pantheon"}) {
    if (name == dark) return Panel::Dark;
  }
  if (name == "KDE") return Panel::Kde;
  // GNOME Classic draws its light panels in the shell's classic theme.
  for (std::string_view own :
       {"GNOME-Flashback", "GNOME-Classic", "XFCE", "MATE", "LXDE", "LXQt"}) {
    if (name == own) return Panel::GtkTheme;
  }
  return Panel::Unknown;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "r,g,b" (each 0 to 255, maybe an alpha after) to its brightness from 0 to 1.
std::optional<double> brightness(std::string_view value) noexcept {
  // Needs exactly three integer channels before any further comma; anything after the third
  // channel is ignored. Example: "49,54,59" gives (0.2126·49 + 0.7152·54 + 0.0722·59)/255 ≈ 0.209,
  // and "255,255,255" gives 1.0.
  std::array<int, 3> rgb{};
  for (int& channel : rgb) {
    const std::size_t comma = value.find(',');
    const std::string_view part = trim(value.substr(0, comma));
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), channel);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || channel < 0 ||
        channel > 255) {
      return std::nullopt;
    }
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // A value that ends after one or two channels fails here.
    if (comma == std::string_view::npos && &channel != &rgb.back()) return std::nullopt;
  }
  return (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255.0;
}

}  // namespace

bool panel_is_light(const PanelClues& clues) noexcept {
  std::string_view rest = clues.desktop;
  while (!rest.empty()) {
    // Example: "ubuntu:GNOME" skips the unknown "ubuntu" and returns false at GNOME.
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    switch (panel_of(name)) {
      case Panel::Dark:
        return false;
      case Panel::Kde:
        // A KDE scheme that could not be read falls back to the GTK dark preference.
        return !clues.kde_scheme_dark.value_or(clues.gtk_prefers_dark);
      case Panel::GtkTheme:
        return !clues.gtk_prefers_dark;
      case Panel::Unknown:
        break;
    }
  }
  return !clues.gtk_prefers_dark;
}

std::optional<bool> kde_scheme_is_dark(std::string_view kdeglobals) noexcept {
  bool in_window = false;
  while (!kdeglobals.empty()) {
    const std::size_t end = kdeglobals.find('\n');
    const std::string_view line = trim(kdeglobals.substr(0, end));
    kdeglobals = end == std::string_view::npos ? std::string_view() : kdeglobals.substr(end + 1);
    // Any other section header switches in_window off, so only BackgroundNormal inside
    // [Colors:Window] counts.
    if (line.starts_with('[')) {
      in_window = line == "[Colors:Window]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_window || eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != "BackgroundNormal") continue;
    // The first matching key decides: an unparseable value gives nullopt without looking further,
    // and brightness below 0.5 counts as dark.
    const auto b = brightness(trim(line.substr(eq + 1)));
    if (!b) return std::nullopt;
    return *b < 0.5;
  }
  return std::nullopt;
}

}  // namespace ovra::desktop
