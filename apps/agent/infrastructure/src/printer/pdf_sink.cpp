/*
 * Prints a PDF by handing it to an outside program. print checks the PDF header, finds the
 * program, writes the bytes to a private temporary file, runs the program under a time limit with
 * a trimmed environment, and maps its exit status to a PrintError. The SpoolerAttempts in the
 * settings is called before each run, holds a job on its printer while a job id is set, and may
 * supply a release file for the program. The mapping decides resending: only the spooler status
 * gives SpoolerError, while statuses after which the PDF may have printed give BadContent or
 * success. The temporary file is removed once the run has ended.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/runtime/log.hpp"
#include "printer/cups_client.hpp"
#include "printer/pdf_exit.hpp"

namespace ovra::infrastructure::printer {

namespace fs = std::filesystem;
using domain::ErrorCode;
using domain::IoError;
using domain::PrintError;

namespace {

constexpr const char* kTarget = "ovra_infrastructure::printer::pdf_sink";
const std::string kProgram(kPdfProgramName);

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// " (exit code: 1): last line", or without the line when the program wrote none.
std::string how_it_ended(const ExitStatus& outcome) {
  const std::string_view line = cups::last_line(outcome.error_output);
  return " (" + outcome.to_string() + ")" + (line.empty() ? "" : ": " + std::string(line));
}

fs::path temp_folder() {
  // A set but empty TMPDIR falls back to /tmp like an unset one.
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Process id plus wall-clock nanoseconds keep names apart between agents and between prints; for
// example, pid 4321 gives ovra-4321-<nanoseconds>.pdf. A clock before the epoch is written as 0.
fs::path temp_pdf_path(const fs::path& folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return folder / ("ovra-" + std::to_string(::getpid()) + "-" +
                   std::to_string(nanos < 0 ? 0 : nanos) + ".pdf");
}

}  // namespace

std::optional<fs::path> current_exe_dir() {
  std::error_code ec;
  // Reads the /proc/self/exe link, so the folder is found only where /proc is available; otherwise
  // nullopt.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> find_sumatra(const std::optional<fs::path>& configured,
                                     const std::optional<fs::path>& search_dir) {
  // A configured path is final: if it names no regular file the result is nullopt, with no
  // fallback to search_dir.
  if (configured) {
    if (names_regular_file(*configured)) return configured;
    return std::nullopt;
  }
  if (search_dir) {
    fs::path candidate = *search_dir / kProgram;
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_sumatra(const std::optional<fs::path>& configured) {
  return find_sumatra(configured, current_exe_dir());
}

SumatraSink::SumatraSink(std::string system_name, std::optional<fs::path> sumatra_path,
                         PdfProgramSettings settings, std::string job_id)
    : system_name_(std::move(system_name)),
      sumatra_path_(std::move(sumatra_path)),
      settings_(std::move(settings)),
      job_id_(std::move(job_id)) {
  // print dereferences attempts without a check, so a sink without one is refused here.
  if (!settings_.attempts) throw std::invalid_argument("SumatraSink: no SpoolerAttempts");
}

std::string SumatraSink::name() const { return system_name_; }

std::expected<void, PrintError> SumatraSink::print(std::span<const std::uint8_t> data,
                                                   std::uint32_t copies) {
  static constexpr std::uint8_t kMagic[] = {'%', 'P', 'D', 'F'};
  // Only the first four bytes are checked; anything starting with %PDF goes on to the program.
  if (data.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), data.begin())) {
    return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo não é PDF"});
  }
  // Checked before find_sumatra so that a configured path that has gone is reported by name, not
  // as not found.
  if (sumatra_path_ && !names_regular_file(*sumatra_path_)) {
    return std::unexpected(
        PrintError{ErrorCode::SpoolerError, "sumatra_path não existe: " + sumatra_path_->string()});
  }
  const auto program =
      find_sumatra(sumatra_path_, settings_.search_dir ? settings_.search_dir : current_exe_dir());
  if (!program) {
    return std::unexpected(
        PrintError{ErrorCode::SpoolerError, kProgram + " não encontrado; configure sumatra_path"});
  }

  const fs::path temp = temp_pdf_path(settings_.temp_dir ? *settings_.temp_dir : temp_folder());
  const std::string_view content(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = create_private_file(temp, content); !written) {
    return std::unexpected(domain::print_error_from_io("gravar PDF temporário", written.error()));
  }

  // Two attempts of one job at once would each find no earlier spooler job.
  const auto& attempts = settings_.attempts;
  attempts->before_attempt({});
  // Taken only with a job id and kept in a local, so it lasts until print returns, past the run
  // and the temp file's removal.
  const auto hold = job_id_.empty() ? nullptr : attempts->hold(system_name_, job_id_);
  const std::string tag = cups::job_tag(job_id_);
  std::vector<std::string> env{
      std::string(kPdfJobIdVariable) + "=" + tag,
      std::string(kPdfStalledStatusVariable) + "=" + std::to_string(kPdfExitStalled)};
  if (!job_id_.empty()) {
    // Offered only for a real job, under the same tag the program puts on its spooler job.
    if (const auto file = attempts->pdf_release_file(system_name_, tag)) {
      env.push_back(std::string(kPdfReleaseFileVariable) + "=" + file->string());
    }
  }
  // The job id is set, or cleared when the agent's own environment has one: a test page is
  // nobody's job. Of the rest only what a spooler client needs goes along.
  const Command command{
      *program,
      {"-print-to", system_name_, "-print-settings", std::to_string(copies == 0 ? 1 : copies) + "x",
       "-silent", "-exit-when-done", temp.string()},
      std::move(env),
      {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "CUPS_*",
       "IPP_PORT"}};
  // Error output is kept so how_it_ended and parse_stalled_line can read the program's last line.
  const auto outcome = run_bounded(command, settings_.limit, /*keep_error_output=*/true);

  std::expected<void, PrintError> result;
  if (outcome) {
    // Every branch requires signal == 0, so a killed process is never judged by its exit code.
    if (outcome->signal == 0 && outcome->code == kPdfExitSpooler) {
      // Nothing was printed: the spooler's trouble passes, the document may be sent again.
      result = std::unexpected(PrintError{
          ErrorCode::SpoolerError,
          kProgram + " não conseguiu entregar o PDF ao spooler (" + outcome->to_string() + ")"});
    } else if (outcome->signal == 0 && outcome->code == kPdfExitUnknown) {
      // The spooler may print it: sending it again could print it twice.
      result = std::unexpected(PrintError{
          ErrorCode::BadContent, kProgram +
                                     " perdeu a resposta do spooler; o PDF pode ter sido impresso" +
                                     how_it_ended(*outcome)});
    } else if (const auto stalled = outcome->signal == 0 && outcome->code == kPdfExitStalled
                                        ? cups::parse_stalled_line(outcome->error_output)
                                        : std::nullopt) {
      // Counted printed, as sending it again could print it twice; someone should look at it.
      // Only our program, asked for this status above, ends with the stalled line.
      ovra::log::warn(kTarget, "PDF parado no spooler após liberado; tido por impresso",
                      {{"printer", system_name_},
                       {"job", job_id_},
                       {"spooler_job", stalled->job},
                       {"state", cups::stalled_text(system_name_, stalled->job, stalled->state)}});
    } else if (!outcome->success()) {
      // Any other failing exit, including kPdfExitStalled without a readable stalled line, is
      // taken as a PDF the program cannot print.
      result = std::unexpected(
          PrintError{ErrorCode::BadContent,
                     kProgram + " não conseguiu imprimir este PDF" + how_it_ended(*outcome)});
    }
  } else if (outcome.error().kind == domain::IoErrorKind::TimedOut) {
    // A program that outlives settings_.limit is blamed on the document, so it is not sent again.
    result = std::unexpected(PrintError{
        ErrorCode::BadContent, kProgram + " travou com este PDF: " + outcome.error().to_string()});
  } else {
    result = std::unexpected(domain::print_error_from_io(kProgram, outcome.error()));
  }
  ::unlink(temp.c_str());
  return result;
}

}  // namespace ovra::infrastructure::printer
