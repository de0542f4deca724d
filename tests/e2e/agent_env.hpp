#pragma once

// What the end-to-end tests share: a station folder (data folder, configuration, output files)
// in a temp folder, pointed at a test cloud and loopback printers.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/test_time_scale.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "printer_peers.hpp"

namespace ovra::testing {

// Only guards against a hang: every wait ends on the event it waits for.
inline constexpr std::chrono::milliseconds kLimit =
    build::test_limit(std::chrono::milliseconds{30'000});

inline std::filesystem::path agent_binary() {
  const char* dir = std::getenv("OVRA_TEST_BIN_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / "ovra-agent";
}

// In one go: a test reads whole programs of tens of megabytes.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void put_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct NetworkPrinter {
  std::string name;
  std::uint16_t port = 0;
};

// config.toml of a station on the cloud, with its data folder below `root`.
inline std::string station_config(const TestCloud& cloud, const std::filesystem::path& root,
                                  std::string_view station_name,
                                  const std::vector<NetworkPrinter>& printers) {
  std::string text = "api_url = \"" + cloud.base_url() + "\"\n" + "station_token = \"" +
                     cloud.options().token + "\"\n" + "station_name = \"" +
                     std::string(station_name) + "\"\n" + "poll_interval_secs = 1\n" +
                     "log_level = \"debug\"\n" + "data_dir = \"" + (root / "data").string() +
                     "\"\n" + "ipc_path = \"" + (root / "agent.sock").string() + "\"\n";
  for (const auto& printer : printers) {
    text += "\n[[printers.network]]\nname = \"" + printer.name +
            "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(printer.port) +
            "\nkind = \"zpl\"\n";
  }
  return text;
}

// A job for the cloud to hand out, its content served by the cloud itself.
inline nlohmann::ordered_json cloud_job(TestCloud& cloud, std::string id, std::string printer,
                                        std::string content) {
  nlohmann::ordered_json job;
  job["id"] = std::move(id);
  job["printer_system_name"] = std::move(printer);
  job["format"] = "zpl";
  job["copies"] = 1;
  job["content_url"] = cloud.add_content(std::move(content));
  job["title"] = "Etiqueta";
  return job;
}

// The test process's environment: the default data folder and the spooler inside `root`, no
// outside overrides.
inline void isolate_environment(const std::filesystem::path& root) {
  ::setenv("ProgramData", root.c_str(), 1);
  ::setenv("CUPS_SERVER", (root / "no-cups.sock").c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("OVRA_API_URL");
  ::unsetenv("OVRA_STATION_TOKEN");
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(proxy);
  }
}

}  // namespace ovra::testing
