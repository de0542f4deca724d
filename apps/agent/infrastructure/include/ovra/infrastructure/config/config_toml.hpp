#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ovra/domain/config.hpp"

namespace ovra::infrastructure {

// The service's API base address used when the configuration names none (a build setting).
std::string_view default_api_base_url();
// The service's earlier API base address; loading rewrites it to the default one.
std::string_view former_api_base_url();

// An error of the TOML reader or writer; `message` is its whole text.
struct TomlError {
  std::string message;
};

// The computer's host name unchanged, or "estacao" when it is unavailable, empty or not UTF-8.
std::string default_station_name();
// Every key's value when missing; asks for the host name on every call.
domain::Config config_default();
domain::Config clone_config(const domain::Config& config);
std::string_view default_network_printer_kind();

// Reads config.toml text. Unknown keys are ignored at every level; missing keys take the
// defaults; the first type, range or missing-field error ends the reading.
[[nodiscard]] std::expected<domain::Config, TomlError> config_from_toml(std::string_view text);
// The text of config.toml for a record, in the fixed key order. Fails only for a path that is
// not valid UTF-8.
[[nodiscard]] std::expected<std::string, TomlError> config_to_toml(const domain::Config& config);

}  // namespace ovra::infrastructure
