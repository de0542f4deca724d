/*
 * Core job types: a Job as received, and the QueuedJob that carries it with its attempt count,
 * receipt time and optional Outcome. An Outcome is either done, or failed with a PrintError and a
 * retryable flag. mark_done and mark_failed set the outcome on a queued entry. job_report turns a
 * job id and an outcome into one of the JobReport variants, each of which names its job by id.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovra::domain {

// The numeric values must match the positions in EnumNames<JobFormat>, because the JSON reader
// casts the matched name's index straight to this enum; for example "pdf" at index 1 reads as Pdf.
enum class JobFormat : std::uint8_t { Zpl = 0, Pdf = 1, Raw = 2 };

// Wire string ("zpl", "pdf", "raw") and the name shown to people ("Zpl", "Pdf", "Raw").
std::string_view job_format_wire(JobFormat format);
std::string_view job_format_display(JobFormat format);

struct Job {
  std::string id;
  std::string printer_system_name;
  JobFormat format = JobFormat::Zpl;
  std::uint32_t copies = 1;
  std::string content_url;
  std::optional<std::string> title;

  friend bool operator==(const Job&, const Job&) = default;
};

// As with JobFormat, these values must follow the order of EnumNames<ErrorCode>, since reading
// casts the name's index to this enum.
enum class ErrorCode : std::uint8_t {
  PrinterOffline = 0,
  SpoolerError = 1,
  Timeout = 2,
  BadContent = 3,
  UnsupportedFormat = 4,
};

std::string_view error_code_name(ErrorCode code);
bool is_retryable(ErrorCode code);

struct PrintError {
  ErrorCode code = ErrorCode::SpoolerError;
  std::string message;

  // "code: message"
  std::string to_string() const;
  friend bool operator==(const PrintError&, const PrintError&) = default;
};

struct OutcomeDone {
  friend bool operator==(const OutcomeDone&, const OutcomeDone&) = default;
};
struct OutcomeFailed {
  PrintError error;
  bool retryable = false;
  friend bool operator==(const OutcomeFailed&, const OutcomeFailed&) = default;
};
using Outcome = std::variant<OutcomeDone, OutcomeFailed>;

inline constexpr std::uint32_t kMaxAttempts = 3;

struct QueuedJob {
  Job job;
  std::uint32_t attempts = 0;
  std::string received_at;
  std::optional<Outcome> outcome;

  friend bool operator==(const QueuedJob&, const QueuedJob&) = default;
};

void mark_done(QueuedJob& entry);
void mark_failed(QueuedJob& entry, PrintError error);

namespace report {
struct Ack {
  std::string job_id;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Done {
  std::string job_id;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Canceled {
  std::string job_id;
  friend bool operator==(const Canceled&, const Canceled&) = default;
};
struct Failed {
  std::string job_id;
  PrintError error;
  bool retryable = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace report

using JobReport = std::variant<report::Ack, report::Done, report::Canceled, report::Failed>;

const std::string& job_report_id(const JobReport& report);
JobReport job_report(const std::string& job_id, const Outcome& outcome);

}  // namespace ovra::domain
