#pragma once

// JSON form of the configured network printers (the control pipe's settings).

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::domain {

std::string_view default_network_printer_kind();  // "zpl"

// {"host", "kind", "name", "port"}: all four always present.
nlohmann::json network_printer_to_json(const NetworkPrinterConfig& entry);
[[nodiscard]] std::expected<std::vector<NetworkPrinterConfig>, JsonError>
network_printers_from_json(const nlohmann::json& array);

namespace json {
template <>
struct RecordOf<NetworkPrinterConfig> {
  static const RecordDesc& desc();
};
}  // namespace json

}  // namespace ovra::domain
