/*
 * Lists printers through the source on a blocking runner and caches the result. Concurrent
 * refreshes collapse into one: a single listing runs while the others wait on its cancel token and
 * then read the cache. Lookup checks the cache first and refreshes once on a miss.
 */
#include "ovra/application/printers/printer_registry.hpp"

#include <utility>

#include "ovra/runtime/blocking.hpp"

namespace ovra::application {

PrinterRegistry::PrinterRegistry(std::shared_ptr<PrinterSource> source)
    : printer_source_(std::move(source)) {}

boost::asio::awaitable<PrinterList> PrinterRegistry::refresh_printers() {
  std::optional<runtime::CancelToken> other;
  runtime::CancelToken mine;
  {
    std::lock_guard lock(refresh_mutex_);
    if (refreshing_) {
      other = *refreshing_;
    } else {
      refreshing_ = mine;
    }
  }
  if (other) {
    auto done = other->cancelled();
    co_await std::move(done);
    // Returns the cache as left by the other refresh, which may be older if that refresh was
    // abandoned.
    co_return cached_printers();
  }
  // Lets the waiting refreshes go also when this one is abandoned mid-listing.
  struct Release {
    PrinterRegistry* self;
    runtime::CancelToken token;
    // Clears the slot before cancelling, so a refresh started after waiters wake runs its own
    // listing.
    ~Release() {
      {
        std::lock_guard lock(self->refresh_mutex_);
        self->refreshing_.reset();
      }
      token.cancel();
    }
  } release{this, mine};
  PrinterList listed;
  try {
    auto listing = runtime::run_blocking([source = printer_source_] { return source->list(); });
    listed = co_await std::move(listing);
  } catch (...) {
    listed.clear();  // a listing that ended abnormally counts as an empty list
  }
  {
    std::unique_lock lock(list_mutex_);
    // The cache is replaced even by an empty list.
    printer_list_ = listed;
  }
  co_return listed;
}

PrinterList PrinterRegistry::cached_printers() const {
  std::shared_lock lock(list_mutex_);
  return printer_list_;
}

boost::asio::awaitable<std::optional<domain::PrinterInfo>> PrinterRegistry::lookup_printer(
    std::string name) {
  if (auto found = find_printer(cached_printers(), name)) co_return found;
  auto refresh = refresh_printers();
  auto fresh = co_await std::move(refresh);
  co_return find_printer(std::move(fresh), name);
}

// Takes the list by value so the match can be moved out; the first exact system_name match wins.
std::optional<domain::PrinterInfo> find_printer(PrinterList printers, const std::string& name) {
  for (auto& printer : printers) {
    if (printer.system_name == name) return std::move(printer);
  }
  return std::nullopt;
}

}  // namespace ovra::application
