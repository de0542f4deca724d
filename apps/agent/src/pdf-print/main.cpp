// ovra-pdf-print: prints one PDF file on a CUPS queue and exits. It takes exactly the command line
// the agent builds for its PDF program:
//   ovra-pdf-print -print-to PRINTER -print-settings Nx -silent -exit-when-done FILE
// Exit status 0 means the spooler accepted the job; printer/pdf_exit.hpp names the others. The
// agent's job id comes in OVRA_JOB_ID: the spooler job carries it, so a later attempt finds it;
// with it, OVRA_RELEASE_FILE may name where the Release-Job sent is kept until the agent saved
// the job's outcome. OVRA_PDF_STALLED_STATUS=5 asks for status 5, not 0, for a job the spooler
// stopped once it had started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/os_error.hpp"
#include "printer/cups_client.hpp"
#include "printer/pdf_exit.hpp"

namespace {

namespace cups = ovra::infrastructure::printer::cups;

using ovra::domain::os_error_text;
using ovra::infrastructure::printer::kPdfExitBadDocument;
using ovra::infrastructure::printer::kPdfExitPrinted;
using ovra::infrastructure::printer::kPdfExitSpooler;
using ovra::infrastructure::printer::kPdfExitStalled;
using ovra::infrastructure::printer::kPdfExitUnknown;
using ovra::infrastructure::printer::kPdfExitUsage;

int usage() {
  std::fputs(
      "uso: ovra-pdf-print -print-to IMPRESSORA -print-settings Nx -silent -exit-when-done "
      "ARQUIVO\n",
      stderr);
  return kPdfExitUsage;
}

// "3x" -> 3; copies are at least 1.
bool parse_copies(std::string_view text, unsigned& copies) {
  if (text.size() < 2 || text.back() != 'x') return false;
  text.remove_suffix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), copies);
  return ec == std::errc() && end == text.data() + text.size() && copies >= 1;
}

// The spooler job a Release-Job was sent for, kept in the file the agent named (empty: none)
// until the job's outcome is known.
class ReleaseFile {
 public:
  explicit ReleaseFile(std::string path) : path_(std::move(path)) {}

  std::optional<int> read() const {
    if (path_.empty()) return std::nullopt;
    std::FILE* in = std::fopen(path_.c_str(), "rbe");
    if (in == nullptr) return std::nullopt;
    int job = 0;
    const bool read = std::fscanf(in, "%d", &job) == 1 && job > 0;
    std::fclose(in);
    return read ? std::optional<int>(job) : std::nullopt;
  }

  // Durable before it returns true: written aside, flushed, renamed over, and the folder flushed.
  // On false no record is left: the caller cancels the job, and a record of it would have a later
  // attempt take the cancelled job, once the spooler purged it, for one that printed.
  bool write(int job) const {
    if (path_.empty()) return true;
    const std::string temp = path_ + ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return report_failure("open");
    const std::string text = std::to_string(job) + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return report_failure("write");
    }
    const std::string folder = path_.substr(0, path_.rfind('/') + 1);
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return forget_after_failure("open");
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced || forget_after_failure("fsync");
  }

  void forget() const {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  bool report_failure(const char* step) const {
    std::fprintf(stderr, "ovra-pdf-print: %s(%s): %s\n", step, path_.c_str(),
                 os_error_text(errno).c_str());
    return false;
  }
  bool forget_after_failure(const char* step) const {
    report_failure(step);
    forget();
    return false;
  }
  std::string path_;
};

std::string answer_text(const cups::Answer& answer) {
  return answer.text.empty() ? os_error_text(answer.error) : answer.text;
}

int report(const char* printer, const char* step, const std::string& why, int status) {
  std::fprintf(stderr, "ovra-pdf-print: %s(%s): %s\n", step, printer, why.c_str());
  return status;
}

// Whether the agent knows kPdfExitStalled and asked for it.
bool stalled_status_asked() {
  const char* asked = std::getenv(ovra::infrastructure::printer::kPdfStalledStatusVariable);
  return asked != nullptr && std::string_view(asked) == std::to_string(kPdfExitStalled);
}

// A job the spooler stopped on its way once it had started counts as printed: the reason, then
// the line the agent reads back.
int report_stalled(const char* printer, const char* step, int job, const std::string& why,
                   ipp_jstate_t state) {
  report(printer, step, why, 0);
  std::fprintf(stderr, "%s\n", cups::stalled_line(job, state).c_str());
  return stalled_status_asked() ? kPdfExitStalled : kPdfExitPrinted;
}

// The spooler refused the document itself rather than the job.
bool refused_document(const cups::Answer& answer) {
  if (!answer.response) return false;
  const ipp_status_t status = ippGetStatusCode(answer.response.get());
  return status == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED ||
         status == IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR ||
         status == IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE ||
         status == IPP_STATUS_ERROR_REQUEST_ENTITY;
}

// An answer was lost once the whole document went out: released (it prints), cancelled now while
// still held, or unknown. Before Release-Job was sent the job is held and never prints by itself,
// so not knowing its state is then spooler trouble like any other; so it is when the job carries
// the agent's job id, as the next attempt finds it by the tag and settles it before printing.
int settle_lost_answer(const std::string& printer, int job, const cups::Limits& limits,
                       bool release_sent, bool tagged, const ReleaseFile& record) {
  const cups::Settlement settled = cups::settle(printer, job, limits, release_sent);
  switch (settled.outcome) {
    case cups::Settled::Printed:
      return kPdfExitPrinted;
    case cups::Settled::NotPrinted:
      record.forget();
      return kPdfExitSpooler;
    case cups::Settled::Stalled:
      // Released once: it may have printed in part, and sending it again could print it twice.
      return report_stalled(printer.c_str(), "Get-Job-Attributes", job, settled.text,
                            settled.state);
    case cups::Settled::Unknown:
      break;
  }
  return report(printer.c_str(), "Get-Job-Attributes",
                settled.text.empty() ? os_error_text(settled.error) : settled.text,
                release_sent && !tagged ? kPdfExitUnknown : kPdfExitSpooler);
}

// The job is created held and released only when the spooler confirmed the whole document.
// `tag`: the agent's job id, empty for a test page. An earlier attempt of the job may have left a
// spooler job: a released one prints without us, so nothing is sent again.
int submit(const std::string& printer, std::FILE* in, unsigned copies, const std::string& tag,
           const ReleaseFile& record) {
  const cups::Limits limits;
  const char* name = printer.c_str();
  cups::Connection conn = cups::connect(limits);
  if (!conn.http) return report(name, "httpConnect2", os_error_text(conn.error), kPdfExitSpooler);
  http_t* http = conn.http.get();
  const std::string resource = cups::printer_resource(printer);

  if (!tag.empty()) {
    const cups::Earlier earlier = cups::settle_earlier(http, printer, tag, record.read());
    switch (earlier.outcome) {
      case cups::Settled::Printed:
        return kPdfExitPrinted;
      case cups::Settled::NotPrinted:
        record.forget();
        break;
      case cups::Settled::Stalled:
        return report_stalled(name, "Get-Jobs", earlier.job, earlier.text, earlier.state);
      case cups::Settled::Unknown:
        return report(name, earlier.listed ? "Cancel-Job" : "Get-Jobs",
                      earlier.text.empty() ? os_error_text(earlier.error) : earlier.text,
                      kPdfExitSpooler);
    }
  }
  const cups::Answer created = cups::create_job(http, printer, static_cast<int>(copies), tag);
  if (!created.ok()) return report(name, "Create-Job", answer_text(created), kPdfExitSpooler);
  const int job = cups::job_id_of(created);
  if (job <= 0) return report(name, "Create-Job", "job-id ausente", kPdfExitSpooler);

  const auto broken = [&](const char* step, int status) {
    const int err = httpError(http);
    conn.http.reset();
    cups::cancel_broken_job(printer, job, limits);
    return report(name, step, os_error_text(err != 0 ? err : ECONNRESET), status);
  };
  if (!cups::start_document(http, printer, job, CUPS_FORMAT_PDF)) {
    return broken("cupsSendRequest", kPdfExitSpooler);
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (cupsWriteRequestData(http, buffer, n) != HTTP_STATUS_CONTINUE) {
      return broken("cupsWriteRequestData", kPdfExitSpooler);
    }
  }
  if (std::ferror(in) != 0) {
    conn.http.reset();
    cups::cancel_broken_job(printer, job, limits);
    std::fprintf(stderr, "ovra-pdf-print: leitura do arquivo falhou\n");
    return kPdfExitBadDocument;
  }
  const cups::Answer finished = cups::read_answer(http, resource);
  if (!finished.text.empty()) {
    conn.http.reset();
    cups::cancel_broken_job(printer, job, limits);
    return report(name, "cupsGetResponse", finished.text,
                  refused_document(finished) ? kPdfExitBadDocument : kPdfExitSpooler);
  }
  const char* step = "cupsGetResponse";
  int lost = finished.error;
  if (finished.ok()) {
    // The whole document is on the spooler: only now may the job print. The release is
    // recorded first: should the spooler forget the job, it may still have printed.
    if (!tag.empty() && !record.write(job)) {
      conn.http.reset();
      cups::cancel_broken_job(printer, job, limits);
      return report(name, "Release-Job", "registro da liberação não gravado", kPdfExitSpooler);
    }
    // The agent drops the record once it saved the job's outcome.
    const cups::Answer release = cups::release_job(http, printer, job);
    if (release.ok()) return kPdfExitPrinted;
    if (!release.text.empty()) {
      conn.http.reset();
      cups::cancel_broken_job(printer, job, limits);
      record.forget();
      return report(name, "Release-Job", release.text, kPdfExitSpooler);
    }
    step = "Release-Job";
    lost = release.error;
  }
  std::fprintf(stderr, "ovra-pdf-print: %s(%s): %s\n", step, name, os_error_text(lost).c_str());
  conn.http.reset();
  return settle_lost_answer(printer, job, limits, finished.ok(), !tag.empty(), record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return usage();
  const std::string_view a1 = argv[1], a3 = argv[3], a5 = argv[5], a6 = argv[6];
  if (a1 != "-print-to" || a3 != "-print-settings" || a5 != "-silent" || a6 != "-exit-when-done") {
    return usage();
  }
  const std::string printer = argv[2];
  const char* file = argv[7];
  unsigned copies = 0;
  if (printer.empty() || *file == '\0' || !parse_copies(argv[4], copies)) return usage();

  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "ovra-pdf-print: %s: %s\n", file, os_error_text(errno).c_str());
    return kPdfExitBadDocument;
  }
  const char* tag = std::getenv(ovra::infrastructure::printer::kPdfJobIdVariable);
  const std::string job_tag = cups::job_tag(tag != nullptr ? tag : "");
  const char* release_file =
      job_tag.empty() ? nullptr
                      : std::getenv(ovra::infrastructure::printer::kPdfReleaseFileVariable);
  const int status = submit(printer, in, copies, job_tag,
                            ReleaseFile(release_file != nullptr ? release_file : ""));
  std::fclose(in);
  return status;
}
