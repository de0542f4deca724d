#pragma once

// JSON forms of jobs and queue entries.

#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/domain/json_read.hpp"

namespace ovra::domain {

nlohmann::json job_format_to_json(JobFormat format);
nlohmann::json error_code_to_json(ErrorCode code);

// A job from JSON text (a poll reply's element, with the position of an error).
[[nodiscard]] std::expected<Job, JsonError> read_job(std::string_view text);
// A job from an already-parsed value (the job.new message; other members are ignored).
[[nodiscard]] std::expected<Job, JsonError> read_job_value(const nlohmann::json& value);
// A list of jobs: the first job that fails makes the whole list fail.
[[nodiscard]] std::expected<std::vector<Job>, JsonError> read_jobs(std::string_view text);
[[nodiscard]] std::expected<std::vector<Job>, JsonError> read_jobs_value(
    const nlohmann::json& value);

// A queue file's bytes and back; the written text is indented by two blanks and has no line
// break at its end.
[[nodiscard]] std::expected<QueuedJob, JsonError> read_queued_job(std::string_view bytes);
std::string write_queued_job(const QueuedJob& entry);

namespace json {

template <>
struct EnumNames<JobFormat> {
  static constexpr std::array<std::string_view, 3> names{"zpl", "pdf", "raw"};
};
template <>
struct EnumNames<ErrorCode> {
  static constexpr std::array<std::string_view, 5> names{
      "printer_offline", "spooler_error", "timeout", "bad_content", "unsupported_format"};
};
template <>
struct RecordOf<Job> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<PrintError> {
  static const RecordDesc& desc();
};
template <>
struct RecordOf<QueuedJob> {
  static const RecordDesc& desc();
};
// Tagged by "status": done, or failed with `error` and `retryable`.
template <>
struct Reader<Outcome> {
  [[nodiscard]] static Status read(const Value& value, const Ctx& ctx, Outcome& out);
};
template <>
struct Writer<Outcome> {
  static Ordered write(const Outcome& outcome);
};

}  // namespace json
}  // namespace ovra::domain
