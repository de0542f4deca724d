/*
 * Keeps a shared printer watch current: a coroutine loop wakes on a periodic tick, a rescan
 * notification or shutdown. It fetches a fresh list on a tick, or uses the registry's cached one
 * on a rescan, and passes it to scan_step, which publishes only lists that differ from the watch's
 * value.
 */
#include "ovra/application/services/scanner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "ovra/application/control/events.hpp"
#include "ovra/runtime/interval.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::services::scanner";
}

void scan_step(Control& control, PrinterWatch& printer_watch, PrinterList list) {
  // An equal list publishes nothing, with no log, no event and no watch update, so receivers see a
  // change only when the list differs.
  if (printer_watch.borrow() == list) return;
  log::info(kTarget, "impressoras mudaram", {{"count", list.size()}});
  control.emit_event(events::kPrintersChanged, events::printers_changed(list));
  printer_watch.send(std::move(list));
}

boost::asio::awaitable<void> run_scanner(std::shared_ptr<PrinterRegistry> registry,
                                         std::shared_ptr<Control> control,
                                         std::chrono::milliseconds scan_interval,
                                         std::shared_ptr<runtime::Notify> rescan_signal,
                                         runtime::CancelToken shutdown,
                                         std::shared_ptr<PrinterWatch> printer_watch,
                                         std::shared_ptr<runtime::TimeSource> time) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // The first periodic scan comes one full period after the start; late ticks fire at once.
  runtime::Interval ticks(scan_interval, time->steady_now() + scan_interval, time);
  for (;;) {
    auto tick = ticks.tick();
    auto rescan = rescan_signal->notified();
    auto stopped = shutdown.cancelled();
    auto woke = co_await (std::move(tick) || std::move(rescan) || std::move(stopped));
    // Checked whatever woke the loop, so a tick or rescan that wins the race against a shutdown
    // scans nothing.
    if (shutdown.is_cancelled()) break;
    // Index 0 is the tick, the only wake-up that asks the registry for a fresh list.
    if (woke.index() == 0) {
      auto refresh = registry->refresh_printers();
      auto list = co_await std::move(refresh);
      scan_step(*control, *printer_watch, std::move(list));
    } else {
      scan_step(*control, *printer_watch, registry->cached_printers());
    }
  }
  printer_watch.reset();  // the transport sees the watch closed
}

}  // namespace ovra::application
