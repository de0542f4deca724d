/*
 * Describes how a network printer entry is read from and written to JSON. Reading goes through the
 * record description, which requires name and host and fills in port and kind when absent. Writing
 * builds an nlohmann object by hand with the same four keys.
 */
#include "ovra/domain/config_json.hpp"

#include <string>

namespace ovra::domain {

namespace json {
const RecordDesc& RecordOf<NetworkPrinterConfig>::desc() {
  // Built once on first call and reused. An absent port becomes 9100, and an absent kind becomes
  // the default kind.
  static const RecordDesc desc{
      "struct NetworkPrinterConfig",
      {
          required("name", &NetworkPrinterConfig::name),
          required("host", &NetworkPrinterConfig::host),
          defaulted("port", &NetworkPrinterConfig::port, std::uint16_t{9100}),
          defaulted("kind", &NetworkPrinterConfig::kind,
                    std::string(default_network_printer_kind())),
      }};
  return desc;
}
}  // namespace json

std::string_view default_network_printer_kind() { return "zpl"; }

nlohmann::json network_printer_to_json(const NetworkPrinterConfig& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = entry.name;
  out["host"] = entry.host;
  out["port"] = entry.port;
  // All four keys are always written, defaults included, so an entry read back gets the same
  // values.
  out["kind"] = entry.kind;
  return out;
}

[[nodiscard]] std::expected<std::vector<NetworkPrinterConfig>, JsonError>
network_printers_from_json(const nlohmann::json& array) {
  // One failing element fails the whole array; there is no partial list.
  return json::read_value<std::vector<NetworkPrinterConfig>>(array);
}

}  // namespace ovra::domain
