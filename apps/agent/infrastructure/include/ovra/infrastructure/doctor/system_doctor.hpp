#pragma once

// The station's diagnosis: configuration, token, queue, logs, API, WebSocket, clock, printers
// and the PDF program, checked one after another against the real machine and service. The
// disk and spooler work runs on the blocking pool of the caller's execution context.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/application/ports/doctor.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/http_client.hpp"

namespace ovra::infrastructure {

// What the checks reach besides the configuration; tests bring their own.
struct DoctorSettings {
  // The client the checks share with the rest of the process (the running agent's); without one
  // they use one `new_http_client` makes for the run and shut it down after it.
  std::shared_ptr<HttpClient> http_client;
  std::function<std::expected<std::shared_ptr<HttpClient>, std::string>()> new_http_client;
  std::string ws_trust_pem;  // the roots that anchor wss connections
  // How long the WebSocket check waits for the connection.
  std::chrono::milliseconds ws_limit = std::chrono::seconds(10);
  std::vector<std::filesystem::path> config_candidates;
  std::function<std::vector<domain::PrinterInfo>(const domain::Config&)> list_printers;
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&)>
      find_pdf_program;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string version;
  std::string os;
};

using ConfigOutcome = std::expected<LoadedConfig, ConfigError>;

class SystemDoctor final : public application::DoctorPort {
 public:
  SystemDoctor(ConfigOutcome loaded, DoctorSettings settings);
  boost::asio::awaitable<domain::DoctorReport> run() override;

 private:
  ConfigOutcome loaded_;
  DoctorSettings settings_;
};

// An HTTP date (RFC 2822 form: optional day name, day, month name, year, time, zone) as seconds
// since the Unix epoch; none when the text is not one.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The text without control characters (C0, DEL and C1), for texts that come from the service.
std::string strip_control(std::string_view text);

// `doctor --json`: fields in declaration order, indented by two blanks; bytes that are not UTF-8
// are replaced with U+FFFD.
std::string doctor_report_json(const domain::DoctorReport& report);
// The pipe's `doctor.run` result: keys in ascending order.
nlohmann::json doctor_report_value(const domain::DoctorReport& report);

}  // namespace ovra::infrastructure
