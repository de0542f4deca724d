/*
 * Names job formats and error codes, decides which error codes may be retried, and records the
 * result of each attempt on a queued job. mark_done and mark_failed each count one attempt. A
 * retryable failure still under kMaxAttempts leaves the outcome as it was, so the job can run
 * again. job_report turns a settled outcome into the report sent to the service.
 */
#include "ovra/domain/job.hpp"

#include <utility>

namespace ovra::domain {

std::string_view job_format_wire(JobFormat format) {
  switch (format) {
    case JobFormat::Zpl:
      return "zpl";
    case JobFormat::Pdf:
      return "pdf";
    case JobFormat::Raw:
      return "raw";
  }
  // Reached only for a value outside the enumerators; it falls back to the zpl spelling.
  return "zpl";
}

std::string_view job_format_display(JobFormat format) {
  switch (format) {
    case JobFormat::Zpl:
      return "Zpl";
    case JobFormat::Pdf:
      return "Pdf";
    case JobFormat::Raw:
      return "Raw";
  }
  return "Zpl";
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::PrinterOffline:
      return "printer_offline";
    case ErrorCode::SpoolerError:
      return "spooler_error";
    case ErrorCode::Timeout:
      return "timeout";
    case ErrorCode::BadContent:
      return "bad_content";
    case ErrorCode::UnsupportedFormat:
      return "unsupported_format";
  }
  return "spooler_error";
}

// Relies on the enumerators' numeric order: codes with value 0, 1 or 2 are retryable, and the rest
// are not.
bool is_retryable(ErrorCode code) { return static_cast<int>(code) < 3; }

std::string PrintError::to_string() const {
  std::string out(error_code_name(code));
  out += ": ";
  out += message;
  return out;
}

namespace {
// Attempts saturate rather than wrap around.
void count_attempt(QueuedJob& entry) {
  if (entry.attempts != UINT32_MAX) ++entry.attempts;
}
}  // namespace

void mark_done(QueuedJob& entry) {
  count_attempt(entry);
  entry.outcome = OutcomeDone{};
}

void mark_failed(QueuedJob& entry, PrintError error) {
  count_attempt(entry);
  const bool retryable = is_retryable(error.code);
  // Example: a retryable code with attempts now under kMaxAttempts returns without settling, so
  // the job is tried again. At the limit, or with a code that is not retryable, the failure is
  // stored together with its retryable flag.
  if (retryable && entry.attempts < kMaxAttempts) return;
  entry.outcome = OutcomeFailed{std::move(error), retryable};
}

const std::string& job_report_id(const JobReport& report) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, report);
}

JobReport job_report(const std::string& job_id, const Outcome& outcome) {
  // Any outcome other than a failure is reported as done.
  if (const auto* failed = std::get_if<OutcomeFailed>(&outcome)) {
    return report::Failed{job_id, failed->error, failed->retryable};
  }
  return report::Done{job_id};
}

}  // namespace ovra::domain
