/*
 * Fixed names of the agent's events and the builders of their JSON payloads. A name and its
 * payload together make one AgentEvent, the unit the control state's event bus carries.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"

// Names and payloads of the agent's events.
namespace ovra::application::events {

inline constexpr std::string_view kJobReceived = "job.received";
inline constexpr std::string_view kJobStarted = "job.started";
inline constexpr std::string_view kJobRetrying = "job.retrying";
inline constexpr std::string_view kJobDone = "job.done";
inline constexpr std::string_view kJobFailed = "job.failed";
inline constexpr std::string_view kJobCanceled = "job.canceled";
inline constexpr std::string_view kJobDiscarded = "job.discarded";
// Unlike the job events, these name changes to the station's shared state: its printers, status,
// pause and update.
inline constexpr std::string_view kPrintersChanged = "printers.changed";
inline constexpr std::string_view kStatusChanged = "status.changed";
inline constexpr std::string_view kPauseChanged = "pause.changed";
inline constexpr std::string_view kUpdateChanged = "update.changed";

nlohmann::json job_received(const domain::Job& job);
nlohmann::json job_started(const domain::Job& job, std::uint32_t attempt);
// Takes the job's id instead of the whole job, along with its attempt count and print error.
nlohmann::json job_retrying(std::string_view job_id, std::uint32_t attempts,
                            const domain::PrintError& error);
nlohmann::json printers_changed(const std::vector<domain::PrinterInfo>& printers);

// The JSON form of an error code.
nlohmann::json error_code_to_json(domain::ErrorCode code);

}  // namespace ovra::application::events
