/*
 * Declares the wire record for `PrinterInfo` and gives each printer enum its wire name. The enum
 * names are turned into JSON strings, and printers into JSON values through the record descriptor.
 */
#include "ovra/domain/printer_json.hpp"

#include "ovra/domain/json_record_write.hpp"

namespace ovra::domain {

namespace json {

// "address" and "driver" may be absent and are left out when null; the C++ member `is_default`
// travels under the key "default".
const RecordDesc& RecordOf<PrinterInfo>::desc() {
  static const RecordDesc desc{"struct PrinterInfo",
                               {
                                   required("system_name", &PrinterInfo::system_name),
                                   required("kind", &PrinterInfo::kind),
                                   required("connection", &PrinterInfo::connection),
                                   omit_null(optional("address", &PrinterInfo::address)),
                                   omit_null(optional("driver", &PrinterInfo::driver)),
                                   required("state", &PrinterInfo::state),
                                   required("default", &PrinterInfo::is_default),
                               }};
  return desc;
}

}  // namespace json

std::string_view printer_kind_wire(PrinterKind kind) {
  // The enum's numeric value indexes `EnumNames`, so the names must be listed in enumerator order.
  return json::EnumNames<PrinterKind>::names[static_cast<std::size_t>(kind)];
}

std::string_view printer_connection_wire(PrinterConnection connection) {
  return json::EnumNames<PrinterConnection>::names[static_cast<std::size_t>(connection)];
}

std::string_view printer_state_wire(PrinterState state) {
  return json::EnumNames<PrinterState>::names[static_cast<std::size_t>(state)];
}

nlohmann::json printer_kind_to_json(PrinterKind kind) {
  // Each enum is written as a JSON string holding its wire name.
  return std::string(printer_kind_wire(kind));
}

nlohmann::json printer_connection_to_json(PrinterConnection connection) {
  return std::string(printer_connection_wire(connection));
}

nlohmann::json printer_state_to_json(PrinterState state) {
  return std::string(printer_state_wire(state));
}

nlohmann::json printer_to_json(const PrinterInfo& printer) { return json::to_value(printer); }

nlohmann::json printers_to_json(const std::vector<PrinterInfo>& printers) {
  return json::to_value(printers);
}

nlohmann::ordered_json printer_to_ordered_json(const PrinterInfo& printer) {
  // The `ordered_json` form keeps members in insertion order; `printer_to_json` gives a
  // `nlohmann::json` instead.
  return json::to_ordered(printer);
}

}  // namespace ovra::domain
