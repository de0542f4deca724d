/*
 * Renders a doctor report as text or as one JSON line, and runs it as a command whose result is an
 * error when the report did not pass. doctor_command awaits the application's run_doctor and
 * writes the report before it checks the outcome, so failures are always shown. doctor_handler
 * returns a function object that builds a DoctorPort from a loaded config and hands it to a
 * coroutine that owns the port for the whole run.
 */
#include "ovra/presentation/commands/doctor_command.hpp"

#include <utility>

#include "ovra/presentation/commands/printer_commands.hpp"

namespace ovra::presentation {

namespace {

// Each mark is four characters wide, so messages line up. Fail, or any value the switch does not
// list, falls through to "[x] ".
std::string_view mark(domain::CheckStatus status) {
  switch (status) {
    case domain::CheckStatus::Ok:
      return "[ok]";
    case domain::CheckStatus::Warn:
      return "[!] ";
    case domain::CheckStatus::Fail:
      break;
  }
  return "[x] ";
}

}  // namespace

namespace {

boost::asio::awaitable<std::expected<void, std::string>> run_doctor(
    std::unique_ptr<application::DoctorPort> doctor, bool json, std::ostream& out) {
  co_return co_await doctor_command(*doctor, json, out);
}

}  // namespace

std::string doctor_report_text(const domain::DoctorReport& report) {
  std::string out = "ovra-agent " + report.version + " (" + report.os + ")\n";
  for (const auto& check : report.checks) {
    out += std::string(mark(check.status)) + " " + check.id + ": " + check.message + "\n";
    // The hint goes on its own line. It is indented five spaces, the four-character mark plus its
    // space, so it sits under the message.
    if (check.hint) out += "     " + *check.hint + "\n";
  }
  // Skipped when there are no printers, so the report never carries printers_table's "none found"
  // line.
  if (!report.printers.empty()) out += printers_table(report.printers);
  return out;
}

void print_doctor_report(const domain::DoctorReport& report, std::ostream& out) {
  out << doctor_report_text(report) << std::flush;
}

boost::asio::awaitable<std::expected<void, std::string>> doctor_command(
    application::DoctorPort& doctor, bool json, std::ostream& out) {
  const domain::DoctorReport report = co_await application::run_doctor(doctor);
  if (json) {
    out << infrastructure::doctor_report_json(report) << "\n" << std::flush;
  } else {
    print_doctor_report(report, out);
  }
  if (!domain::report_passed(report)) co_return std::unexpected("diagnóstico encontrou falhas");
  co_return std::expected<void, std::string>{};
}

std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    infrastructure::ConfigOutcome, bool json)>
doctor_handler(DoctorForConfig doctor, std::ostream& out) {
  // The coroutine owns what it uses: it may outlive the call of this function object.
  return [doctor = std::move(doctor), &out](infrastructure::ConfigOutcome loaded, bool json) {
    return run_doctor(doctor(std::move(loaded)), json, out);
  };
}

}  // namespace ovra::presentation
