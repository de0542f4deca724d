/*
 * Gives debug names for the printer enums and guesses whether a printer takes labels. The guess
 * lower-cases whichever of name, driver and port are present, joins them with spaces and looks for
 * fixed keywords in the result.
 */
#include "ovra/domain/printer.hpp"

#include <array>

namespace ovra::domain {

std::string_view printer_kind_debug(PrinterKind kind) {
  // Any kind other than Zpl is reported as "Pdf".
  return kind == PrinterKind::Zpl ? "Zpl" : "Pdf";
}

std::string_view printer_connection_debug(PrinterConnection conn) {
  switch (conn) {
    case PrinterConnection::Usb:
      return "Usb";
    case PrinterConnection::Network:
      return "Network";
    case PrinterConnection::Spooler:
      return "Spooler";
  }
  // Reached only for a value outside the listed enumerators.
  return "Spooler";
}

std::string_view printer_state_debug(PrinterState state) {
  switch (state) {
    case PrinterState::Idle:
      return "Idle";
    case PrinterState::Printing:
      return "Printing";
    case PrinterState::Error:
      return "Error";
    case PrinterState::Offline:
      return "Offline";
  }
  return "Idle";
}

std::vector<std::string> printer_match_text(std::optional<std::string_view> name,
                                            std::optional<std::string_view> driver,
                                            std::optional<std::string_view> port) {
  std::vector<std::string> out;
  // Absent parts are skipped; the order name, driver, port is kept.
  for (const auto& part : {name, driver, port}) {
    if (!part) continue;
    std::string lowered(*part);
    for (char& c : lowered) {
      // Only ASCII letters are lowered, so keywords match case-insensitively while other bytes
      // stay unchanged.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(lowered));
  }
  return out;
}

bool is_label_printer(std::optional<std::string_view> name, std::optional<std::string_view> driver,
                      std::optional<std::string_view> port) {
  static constexpr std::array<std::string_view, 9> kKeywords = {
      "zebra",     "zpl", "zdesigner", "raw",      "generic / text only",
      "text only", "tsc", "argox",     "elgin l42"};
  std::string joined;
  for (const auto& part : printer_match_text(name, driver, port)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  for (auto keyword : kKeywords) {
    // Matching is by substring, so "raw" also matches inside a longer word, and a keyword can span
    // two parts joined by the space. E.g. driver "ZDesigner GK420t" matches "zdesigner".
    if (joined.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ovra::domain
