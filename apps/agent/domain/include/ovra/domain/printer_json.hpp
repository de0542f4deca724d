#pragma once

// JSON forms of printer records, written from the printer's field list.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::domain {

nlohmann::json printer_kind_to_json(PrinterKind kind);
nlohmann::json printer_connection_to_json(PrinterConnection connection);
nlohmann::json printer_state_to_json(PrinterState state);
// Members sorted by key; an absent address or driver is left out, never null.
nlohmann::json printer_to_json(const PrinterInfo& printer);
nlohmann::json printers_to_json(const std::vector<PrinterInfo>& printers);
// Declaration order (system_name, kind, connection, address, driver, state, default), for
// writers that put a printer straight into message text.
nlohmann::ordered_json printer_to_ordered_json(const PrinterInfo& printer);

namespace json {
template <>
struct EnumNames<PrinterKind> {
  static constexpr std::array<std::string_view, 2> names{"zpl", "pdf"};
};
template <>
struct EnumNames<PrinterConnection> {
  static constexpr std::array<std::string_view, 3> names{"usb", "network", "spooler"};
};
template <>
struct EnumNames<PrinterState> {
  static constexpr std::array<std::string_view, 4> names{"idle", "printing", "error", "offline"};
};
// system_name, kind, connection, address, driver, state, default; an absent address or driver
// is left out.
template <>
struct RecordOf<PrinterInfo> {
  static const RecordDesc& desc();
};
}  // namespace json

}  // namespace ovra::domain
