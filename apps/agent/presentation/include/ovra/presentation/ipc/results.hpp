#pragma once

// The JSON forms of the records the control socket's methods return. Every object is a
// nlohmann::json map, so its keys go out in ascending byte order; absent values are either left
// out or null, fixed per key. Printers, pause, agent and update status, and history entries keep
// the forms their own modules give them (printer_json, pause, status, history).

#include <nlohmann/json.hpp>
#include <vector>

#include "ovra/application/agent/queue_view.hpp"
#include "ovra/domain/config.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/printer/netscan.hpp"

namespace ovra::presentation::ipc {

nlohmann::json discovered_printers_to_json(
    const std::vector<infrastructure::printer::DiscoveredPrinter>& printers);
nlohmann::json queue_entries_to_json(const std::vector<application::QueueEntryView>& entries);
nlohmann::json history_entries_to_json(const std::vector<domain::HistoryEntry>& entries);
nlohmann::json doctor_report_to_json(const domain::DoctorReport& report);

// The editable settings of a configuration.
nlohmann::json settings_view(const domain::Config& config);
// settings_view of the loaded configuration with the masked token, its source, the file in use
// and the data folder. The token itself is never written.
nlohmann::json config_view(const infrastructure::LoadedConfig& loaded);

}  // namespace ovra::presentation::ipc
