#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ovra/application/control/control.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/time_source.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application {

using PrinterWatch = runtime::Watch<PrinterList>;

// Publishes the list when it differs from the one last published.
void scan_step(Control& control, PrinterWatch& printer_watch, PrinterList list);

// Rescans every `scan_interval` of `time` and on `rescan_signal`; ends (dropping the watch) on
// shutdown.
boost::asio::awaitable<void> run_scanner(std::shared_ptr<PrinterRegistry> registry,
                                         std::shared_ptr<Control> control,
                                         std::chrono::milliseconds scan_interval,
                                         std::shared_ptr<runtime::Notify> rescan_signal,
                                         runtime::CancelToken shutdown,
                                         std::shared_ptr<PrinterWatch> printer_watch,
                                         std::shared_ptr<runtime::TimeSource> time);

}  // namespace ovra::application
