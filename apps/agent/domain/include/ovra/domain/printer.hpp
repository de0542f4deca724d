/*
 * Describes a printer as the agent reports it: three enums, each with a wire text and a diagnostic
 * text, the PrinterInfo record, and the tests for a label printer by its name, driver and port.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::domain {

// The JSON writer indexes EnumNames by an enum's value, so the order of the enumerators here must
// match the names arrays in printer_json.hpp.
enum class PrinterKind : std::uint8_t { Zpl, Pdf };
enum class PrinterConnection : std::uint8_t { Usb, Network, Spooler };
enum class PrinterState : std::uint8_t { Idle, Printing, Error, Offline };

std::string_view printer_kind_wire(PrinterKind kind);              // "zpl" / "pdf"
std::string_view printer_connection_wire(PrinterConnection conn);  // "usb" / ...
std::string_view printer_state_wire(PrinterState state);           // "idle" / ...
// Diagnostic texts: the variant names ("Zpl", "Network", "Idle", ...).
std::string_view printer_kind_debug(PrinterKind kind);
std::string_view printer_connection_debug(PrinterConnection conn);
std::string_view printer_state_debug(PrinterState state);

struct PrinterInfo {
  std::string system_name;
  // A record built without settings is a PDF printer on the spooler, idle and not the default.
  PrinterKind kind = PrinterKind::Pdf;
  PrinterConnection connection = PrinterConnection::Spooler;
  std::optional<std::string> address;
  std::optional<std::string> driver;
  PrinterState state = PrinterState::Idle;
  bool is_default = false;  // wire name "default"

  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

// Each part is optional, so a caller passes only what it knows of the printer.
std::vector<std::string> printer_match_text(std::optional<std::string_view> name,
                                            std::optional<std::string_view> driver,
                                            std::optional<std::string_view> port);
bool is_label_printer(std::optional<std::string_view> name, std::optional<std::string_view> driver,
                      std::optional<std::string_view> port);

}  // namespace ovra::domain
