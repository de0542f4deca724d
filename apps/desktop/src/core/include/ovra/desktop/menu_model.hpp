#pragma once

// A menu as data: the tray builds it, the shell's adapter turns it into real menu objects.

#include <optional>
#include <string>
#include <vector>

namespace ovra::desktop {

struct MenuEntry {
  enum class Type { Item, Separator, Submenu };
  Type type = Type::Item;
  std::optional<std::string> id;  // clicks report it; none for submenus and placeholders
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "Ctrl+Shift+T"
  std::vector<MenuEntry> entries;          // a submenu's own entries
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

using Menu = std::vector<MenuEntry>;

// One line per entry, submenus indented, for logs and tests:
//   item open "Abrir Ovra" [Ctrl+Shift+T]
//   submenu "Impressoras" disabled
//   -
[[nodiscard]] std::string render(const Menu& menu);

}  // namespace ovra::desktop
