#pragma once

// The program's own icon, the drawing the package installs as "ovra", compiled in so that every
// window carries it also where no icon theme holds it.

namespace ovra::desktop::gtk {

// Makes it the icon of every window created after the call (main thread).
void set_program_icon();

}  // namespace ovra::desktop::gtk
