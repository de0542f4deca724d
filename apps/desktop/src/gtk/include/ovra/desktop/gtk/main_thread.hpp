#pragma once

// GTK and WebKit objects belong to the thread that runs the default main context. Other threads
// (the runtime's) hand work over with run_on_main; it never waits for the work to run.

#include <functional>

namespace ovra::desktop::gtk {

// Queues `f` on the default main context; on the main thread itself it also waits for the next
// turn of the loop, so a handler never re-enters the code that called it.
void run_on_main(std::function<void()> f);

}  // namespace ovra::desktop::gtk
