/*
 * Picks the output a print job goes to from the printer's connection and the job's format. A PDF
 * goes to the outside PDF program through SumatraSink, but only on a printer that is not a network
 * printer. Any other format goes raw over TCP to a network printer's address, or to the local
 * spooler. LocalOutputs keeps the PDF program path and the shared spooler attempts, so every
 * output_for call uses the same ones. outcome_saved passes a saved outcome on to those attempts.
 */
#include "ovra/infrastructure/printer/outputs.hpp"

namespace ovra::infrastructure::printer {

using domain::ErrorCode;
using domain::JobFormat;
using domain::PrinterConnection;
using domain::PrintError;
using SinkResult = std::expected<std::unique_ptr<application::PrintSink>, PrintError>;

[[nodiscard]] SinkResult choose_output(const domain::PrinterInfo& printer, JobFormat format,
                                       const std::optional<std::filesystem::path>& sumatra_path,
                                       std::shared_ptr<SpoolerAttempts> attempts,
                                       const std::string& job_id) {
  const bool network = printer.connection == PrinterConnection::Network;
  // The format is checked first, so a network PDF is refused with UnsupportedFormat before its
  // address is ever looked at.
  if (format == JobFormat::Pdf) {
    if (network) {
      return std::unexpected(
          PrintError{ErrorCode::UnsupportedFormat,
                     printer.system_name + " é impressora de rede raw; PDF precisa de driver"});
    }
    PdfProgramSettings settings;
    // The attempts go to the PDF program and to the spooler sink; the TCP sink takes none.
    settings.attempts = std::move(attempts);
    return std::make_unique<SumatraSink>(printer.system_name, sumatra_path, std::move(settings),
                                         job_id);
  }
  if (network) {
    // A network printer without an address cannot be reached, so the job is reported as
    // PrinterOffline.
    if (!printer.address) {
      return std::unexpected(
          PrintError{ErrorCode::PrinterOffline, "impressora de rede sem endereço"});
    }
    return std::make_unique<TcpSink>(tcp_sink_new(printer.system_name, *printer.address));
  }
  // The spooler sink gets default SpoolerLimits.
  return std::make_unique<SpoolerSink>(printer.system_name, SpoolerLimits{}, std::move(attempts),
                                       job_id);
}

[[nodiscard]] SinkResult output_for_config(const domain::PrinterInfo& printer, JobFormat format,
                                           const domain::Config& config,
                                           std::shared_ptr<SpoolerAttempts> attempts) {
  return choose_output(printer, format, config.sumatra_path, std::move(attempts));
}

LocalOutputs::LocalOutputs(std::optional<std::filesystem::path> sumatra_path,
                           std::shared_ptr<SpoolerAttempts> attempts)
    : sumatra_path_(std::move(sumatra_path)), attempts_(std::move(attempts)) {}

SinkResult LocalOutputs::output_for(const domain::PrinterInfo& printer, JobFormat format,
                                    const std::string& job_id) const {
  // Each call gets its own copy of the shared attempts pointer, so the held one stays in place for
  // later jobs.
  return choose_output(printer, format, sumatra_path_, attempts_, job_id);
}

void LocalOutputs::outcome_saved(const std::string& system_name, const std::string& job_id) const {
  // attempts_ is used without a null check, so this needs LocalOutputs to be built with non-null
  // attempts.
  attempts_->outcome_saved(system_name, job_id);
}

}  // namespace ovra::infrastructure::printer
