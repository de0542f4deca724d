/*
 * Turns agent state into JSON results for IPC replies: discovered printers, queue entries, history
 * entries, doctor reports, and the settings and configuration views. Optional values go through
 * or_null and filesystem paths through path_text. config_view starts from settings_view and adds
 * the masked token, the token source, the config file path and the data folder.
 */
#include "ovra/presentation/ipc/results.hpp"

#include <filesystem>
#include <string>

#include "ovra/domain/config_json.hpp"
#include "ovra/domain/doctor_json.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_record_write.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/platform/paths.hpp"

namespace ovra::presentation::ipc {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // An empty optional becomes JSON null rather than leaving the key out, so keys written through
  // this helper are always present.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Paths travel as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  return domain::utf8::to_lossy(path.native());
}

nlohmann::json queue_entry_to_json(const application::QueueEntryView& e) {
  nlohmann::json out = nlohmann::json::object();
  out["attempts"] = e.attempts;
  out["copies"] = e.copies;
  out["format"] = domain::job_format_to_json(e.format);
  out["job_id"] = e.job_id;
  // Unlike title, which is written as null when absent, last_error is left out of the object
  // entirely when there is none.
  if (e.last_error) out["last_error"] = *e.last_error;
  out["printer"] = e.printer;
  out["received_at"] = e.received_at;
  // The state is written as its wire name string, not as an enum number.
  out["state"] = std::string(application::queue_entry_state_wire(e.state));
  out["title"] = or_null(e.title);
  return out;
}

}  // namespace

nlohmann::json discovered_printers_to_json(
    const std::vector<infrastructure::printer::DiscoveredPrinter>& printers) {
  // Starting from an explicit empty array means an empty input gives [] rather than JSON null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : printers) {
    nlohmann::json item = nlohmann::json::object();
    item["description"] = or_null(p.description);
    item["host"] = p.host;
    item["kind"] = domain::printer_kind_to_json(p.kind);
    item["name"] = p.name;
    item["port"] = p.port;
    out.push_back(std::move(item));
  }
  return out;
}

nlohmann::json queue_entries_to_json(const std::vector<application::QueueEntryView>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) out.push_back(queue_entry_to_json(e));
  return out;
}

nlohmann::json history_entries_to_json(const std::vector<domain::HistoryEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) out.push_back(domain::history_entry_to_json(e));
  return out;
}

nlohmann::json doctor_report_to_json(const domain::DoctorReport& report) {
  // The layout comes entirely from the generic record writer for DoctorReport.
  return domain::json::to_value(report);
}

nlohmann::json settings_view(const domain::Config& config) {
  nlohmann::json printers = nlohmann::json::array();
  for (const auto& p : config.printers.network)
    printers.push_back(domain::network_printer_to_json(p));
  nlohmann::json out = nlohmann::json::object();
  out["api_url"] = config.api_url;
  out["log_level"] = config.log_level;
  out["network_printers"] = std::move(printers);
  out["poll_interval_secs"] = config.poll_interval_secs;
  out["station_name"] = config.station_name;
  // An unset path gives null rather than an empty string.
  out["sumatra_path"] = config.sumatra_path ? nlohmann::json(path_text(*config.sumatra_path))
                                            : nlohmann::json(nullptr);
  return out;
}

nlohmann::json config_view(const infrastructure::LoadedConfig& loaded) {
  nlohmann::json out = settings_view(loaded.config);
  // The token is written only through mask_token, and settings_view writes no token key at all.
  out["token"] = infrastructure::mask_token(loaded.config);
  out["token_source"] = std::string(infrastructure::token_source_json_name(loaded.token_source));
  // The config path is derived from the path the configuration was loaded from, while the data
  // folder comes from the loaded config itself.
  out["path"] = path_text(infrastructure::config_path(loaded.source_path));
  out["data_dir"] = path_text(infrastructure::data_dir(loaded.config));
  return out;
}

}  // namespace ovra::presentation::ipc
