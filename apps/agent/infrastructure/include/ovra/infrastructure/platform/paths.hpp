#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ovra/domain/config.hpp"

namespace ovra::infrastructure {

// $ProgramData/Ovra when ProgramData is set, else /var/lib/ovra. Read on every call.
std::filesystem::path default_data_dir();
// The configuration's data_dir unchanged (relative stays relative), else default_data_dir().
std::filesystem::path data_dir(const domain::Config& config);
std::filesystem::path logs_dir(const domain::Config& config);
std::filesystem::path queue_dir(const domain::Config& config);
// The file a loaded configuration came from, else config.toml in the default data folder (never
// in a configured data_dir).
std::filesystem::path config_path(const std::optional<std::filesystem::path>& source_path);
// The local control socket: the configuration's ipc_path when present (even empty), else
// /run/ovra-agent.sock.
std::string pipe_name(const domain::Config& config);
// Folder of the running executable; nothing when the system cannot tell.
std::optional<std::filesystem::path> exe_dir();

inline constexpr const char* kDefaultPipeName = "/run/ovra-agent.sock";

}  // namespace ovra::infrastructure
