#pragma once

// The desktop program's clock and timers are the runtime's time source, one seam so that tests
// run the bridge's back-off, the notification throttle and the tray animation on a clock of
// their own. The program makes one RealTimeSource and hands it down.

#include "ovra/runtime/time_source.hpp"

namespace ovra::desktop {

namespace asio = boost::asio;

using Clock = runtime::TimeSource;

}  // namespace ovra::desktop
