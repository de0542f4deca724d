/*
 * Renders a menu tree as indented text, one line per entry and two spaces per depth level, with
 * submenus recursing into their entries after their own line.
 */
#include "ovra/desktop/menu_model.hpp"

namespace ovra::desktop {

namespace {

void render_into(std::string& out, const Menu& menu, int depth) {
  for (const MenuEntry& e : menu) {
    // Separators are indented too but carry no id, text or flags. Example: an enabled item with id
    // quit and text Sair at depth 1 renders as two spaces then item quit "Sair".
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (e.type) {
      case MenuEntry::Type::Separator:
        out += "-\n";
        continue;
      case MenuEntry::Type::Submenu:
        out += "submenu";
        break;
      case MenuEntry::Type::Item:
        out += "item";
        break;
    }
    if (e.id) out += " " + *e.id;
    out += " \"" + e.text + "\"";
    if (e.accelerator) out += " [" + *e.accelerator + "]";
    if (!e.enabled) out += " disabled";
    out += "\n";
    if (e.type == MenuEntry::Type::Submenu) render_into(out, e.entries, depth + 1);
  }
}

}  // namespace

std::string render(const Menu& menu) {
  std::string out;
  render_into(out, menu, 0);
  return out;
}

}  // namespace ovra::desktop
