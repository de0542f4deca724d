/*
 * Works out where the agent keeps its files and which IPC name it uses. Each value comes from the
 * Config when it is set there, and otherwise from a default. The default data folder is "Ovra"
 * under the folder named by the ProgramData environment variable when that is set, else
 * /var/lib/ovra.
 */
#include "ovra/infrastructure/platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace ovra::infrastructure {

std::filesystem::path default_data_dir() {
  // With ProgramData set to D the result is D/Ovra; when the variable is unset, the fixed folder
  // below is used.
  if (const char* program_data = std::getenv("ProgramData")) {
    return std::filesystem::path(program_data) / "Ovra";
  }
  return std::filesystem::path("/var/lib/ovra");
}

std::filesystem::path data_dir(const domain::Config& config) {
  return config.data_dir ? *config.data_dir : default_data_dir();
}

std::filesystem::path logs_dir(const domain::Config& config) { return data_dir(config) / "logs"; }

std::filesystem::path queue_dir(const domain::Config& config) { return data_dir(config) / "queue"; }

// This takes the config file's own source path, not a Config, because it locates the file before
// any Config exists; its default always lies under default_data_dir.
std::filesystem::path config_path(const std::optional<std::filesystem::path>& source_path) {
  return source_path ? *source_path : default_data_dir() / "config.toml";
}

std::string pipe_name(const domain::Config& config) {
  return config.ipc_path ? *config.ipc_path : std::string(kDefaultPipeName);
}

std::optional<std::filesystem::path> exe_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Returns nullopt when the link cannot be read, or when its target has no parent folder to give.
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace ovra::infrastructure
