/*
 * Queues a function to run once on the default main context, at default priority; the heap copy is
 * freed by the destroy notify when the source is removed.
 */
#include "ovra/desktop/gtk/main_thread.hpp"

#include <glib.h>

namespace ovra::desktop::gtk {

void run_on_main(std::function<void()> f) {
  auto* task = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one call runs it exactly once.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ovra::desktop::gtk
