/*
 * Value types for the agent's settings. A Config holds the top-level keys and a PrintersConfig
 * listing network printers by name, host, port and kind. Each type defaults its equality, so two
 * settings compare field by field.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovra::domain {

struct NetworkPrinterConfig {
  std::string name;
  std::string host;
  // A default-constructed entry has port 9100 and kind "zpl".
  std::uint16_t port = 9100;
  std::string kind = "zpl";

  friend bool operator==(const NetworkPrinterConfig&, const NetworkPrinterConfig&) = default;
};

struct PrintersConfig {
  std::vector<NetworkPrinterConfig> network;
  friend bool operator==(const PrintersConfig&, const PrintersConfig&) = default;
};

// The contents of config.toml. Plain value: every holder keeps its own copy.
struct Config {
  std::string api_url;
  std::string station_token;
  std::string station_name;
  std::uint64_t poll_interval_secs = 15;
  std::string log_level = "info";
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> sumatra_path;
  std::optional<std::string> ipc_path;
  PrintersConfig printers;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ovra::domain
