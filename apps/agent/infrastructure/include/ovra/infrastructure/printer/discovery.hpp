#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/printer_source.hpp"
#include "ovra/domain/config.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::infrastructure::printer {

// Time limit of one spooler listing (connection and each request).
inline constexpr std::chrono::milliseconds kSpoolerListTimeout{5000};

// One printer as the spooler (CUPS) describes it; only the attributes the listing reads.
struct SpoolerRecord {
  std::optional<std::string> name;            // printer-name
  std::optional<std::string> device_uri;      // device-uri
  std::optional<std::string> make_and_model;  // printer-make-and-model
  int state = 3;                              // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> state_reasons;     // printer-state-reasons
  bool accepting_jobs = true;                 // printer-is-accepting-jobs
  bool is_default = false;                    // named by CUPS-Get-Default
};

// The device URI without any user:password@ part.
std::string strip_uri_credentials(std::string_view uri);

// Maps a spooler record; nothing when the record has no usable name.
std::optional<domain::PrinterInfo> printer_from_info2(const SpoolerRecord& record);

// The spooler's printers, in the spooler's order, or the error text.
[[nodiscard]] std::expected<std::vector<domain::PrinterInfo>, std::string> enum_printers_level2(
    std::chrono::milliseconds timeout = kSpoolerListTimeout);

// As above, but a failure is logged and gives an empty list.
std::vector<domain::PrinterInfo> enum_spooler_printers(
    std::chrono::milliseconds timeout = kSpoolerListTimeout);

void remove_printer_named(std::vector<domain::PrinterInfo>& list, std::string_view name);

// Merges the configured network printers into the given spooler printers and sorts by name.
std::vector<domain::PrinterInfo> merge_printers(std::vector<domain::PrinterInfo> spooler,
                                                const domain::Config& config);

// The spooler's printers merged with the configured network printers. Never fails.
std::vector<domain::PrinterInfo> list_printers(const domain::Config& config);

// The PrinterSource bound by the composition root: lists afresh on every call.
class SpoolerPrinters final : public application::PrinterSource {
 public:
  explicit SpoolerPrinters(domain::Config config,
                           std::chrono::milliseconds timeout = kSpoolerListTimeout);
  std::vector<domain::PrinterInfo> list() override;

 private:
  domain::Config config_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ovra::infrastructure::printer
