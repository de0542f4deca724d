#include "ovra/domain/printer_json.hpp"

namespace ovra::domain {

nlohmann::json printer_kind_to_json(PrinterKind kind) {
  return std::string(printer_kind_wire(kind));
}

nlohmann::json printer_connection_to_json(PrinterConnection connection) {
  return std::string(printer_connection_wire(connection));
}

nlohmann::json printer_state_to_json(PrinterState state) {
  return std::string(printer_state_wire(state));
}

namespace {
template <class J>
J printer_value(const PrinterInfo& p) {
  J out = J::object();
  out["system_name"] = p.system_name;
  out["kind"] = std::string(printer_kind_wire(p.kind));
  out["connection"] = std::string(printer_connection_wire(p.connection));
  if (p.address) out["address"] = *p.address;
  if (p.driver) out["driver"] = *p.driver;
  out["state"] = std::string(printer_state_wire(p.state));
  out["default"] = p.is_default;
  return out;
}
}  // namespace

nlohmann::json printer_to_json(const PrinterInfo& printer) {
  return printer_value<nlohmann::json>(printer);
}

nlohmann::json printers_to_json(const std::vector<PrinterInfo>& printers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : printers) out.push_back(printer_to_json(p));
  return out;
}

nlohmann::ordered_json printer_to_ordered_json(const PrinterInfo& printer) {
  return printer_value<nlohmann::ordered_json>(printer);
}

}  // namespace ovra::domain
