#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ovra/application/ports/printer_source.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application {

using PrinterList = std::vector<domain::PrinterInfo>;

// The agent's cached printer list. At most one listing runs at a time, on the blocking pool.
class PrinterRegistry {
 public:
  explicit PrinterRegistry(std::shared_ptr<PrinterSource> source);

  // Lists the printers anew (or waits for the listing under way) and returns the fresh list.
  boost::asio::awaitable<PrinterList> refresh_printers();
  PrinterList cached_printers() const;
  // The cached printer of that exact name, else the one of a fresh listing, else none.
  boost::asio::awaitable<std::optional<domain::PrinterInfo>> lookup_printer(std::string name);

 private:
  std::shared_ptr<PrinterSource> printer_source_;
  mutable std::shared_mutex list_mutex_;
  PrinterList printer_list_;
  std::mutex refresh_mutex_;
  // Present while a listing runs; cancelled when it has stored its result.
  std::optional<runtime::CancelToken> refreshing_;
};

std::optional<domain::PrinterInfo> find_printer(PrinterList printers, const std::string& name);

}  // namespace ovra::application
