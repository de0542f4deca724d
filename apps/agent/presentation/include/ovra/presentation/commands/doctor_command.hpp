#pragma once

// `doctor`: the station's diagnosis as text or, with --json, as one JSON document.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ovra/application/ports/doctor.hpp"
#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/doctor/system_doctor.hpp"

namespace ovra::presentation {

// The header line, a line per check (and its hint), then the printers table when there are
// printers.
std::string doctor_report_text(const domain::DoctorReport& report);
void print_doctor_report(const domain::DoctorReport& report, std::ostream& out);

// Runs the diagnosis and prints its report; fails with "diagnóstico encontrou falhas" after the
// report when a check failed.
boost::asio::awaitable<std::expected<void, std::string>> doctor_command(
    application::DoctorPort& doctor, bool json, std::ostream& out);

// The diagnosis of one run, from the configuration's load outcome.
using DoctorForConfig =
    std::function<std::unique_ptr<application::DoctorPort>(infrastructure::ConfigOutcome)>;

// The command line's `doctor` handler: a diagnosis per run, made by `doctor`.
std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    infrastructure::ConfigOutcome, bool json)>
doctor_handler(DoctorForConfig doctor, std::ostream& out);

}  // namespace ovra::presentation
