/*
 * Builds the JSON payloads for job and printer events. Each function maps domain fields to fixed
 * keys, with an absent title written as null and error codes written by their domain name.
 */
#include "ovra/application/control/events.hpp"

#include "ovra/domain/printer_json.hpp"

namespace ovra::application::events {

nlohmann::json job_received(const domain::Job& job) {
  return nlohmann::json{
      {"job_id", job.id},
      {"printer", job.printer_system_name},
      {"title", job.title ? nlohmann::json(*job.title) : nlohmann::json(nullptr)},
  };
}

nlohmann::json job_started(const domain::Job& job, std::uint32_t attempt) {
  return nlohmann::json{
      {"job_id", job.id}, {"printer", job.printer_system_name}, {"attempt", attempt}};
}

// The code goes out by name through error_code_to_json, with the message alongside.
nlohmann::json job_retrying(std::string_view job_id, std::uint32_t attempts,
                            const domain::PrintError& error) {
  return nlohmann::json{{"job_id", job_id},
                        {"attempts", attempts},
                        {"error", error_code_to_json(error.code)},
                        {"message", error.message}};
}

// An empty printer list still yields a printers key holding an empty array.
nlohmann::json printers_changed(const std::vector<domain::PrinterInfo>& printers) {
  auto list = nlohmann::json::array();
  for (const auto& printer : printers) list.push_back(domain::printer_to_json(printer));
  return nlohmann::json{{"printers", std::move(list)}};
}

// Shared by job_retrying and any caller that needs an error code as JSON.
nlohmann::json error_code_to_json(domain::ErrorCode code) {
  return nlohmann::json(domain::error_code_name(code));
}

}  // namespace ovra::application::events
