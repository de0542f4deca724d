/*
 * Describes the JSON form of jobs, print errors and queued jobs. Also hand-writes the reader and
 * writer for Outcome, an object tagged by a "status" member that names done or failed. The record
 * descriptions are built once and shared by reading and writing. The free functions read jobs from
 * text or nlohmann values, and write a queued job as indented text.
 */
#include "ovra/domain/job_json.hpp"

#include <optional>
#include <utility>

#include "ovra/domain/json_write.hpp"

namespace ovra::domain {

namespace json {

const RecordDesc& RecordOf<Job>::desc() {
  // When absent, copies becomes 1 and title becomes none. The other four members are required.
  static const RecordDesc desc{"struct Job",
                               {
                                   required("id", &Job::id),
                                   required("printer_system_name", &Job::printer_system_name),
                                   required("format", &Job::format),
                                   defaulted("copies", &Job::copies, std::uint32_t{1}),
                                   required("content_url", &Job::content_url),
                                   defaulted("title", &Job::title, std::optional<std::string>{}),
                               }};
  return desc;
}

const RecordDesc& RecordOf<PrintError>::desc() {
  static const RecordDesc desc{"struct PrintError",
                               {
                                   required("code", &PrintError::code),
                                   required("message", &PrintError::message),
                               }};
  return desc;
}

const RecordDesc& RecordOf<QueuedJob>::desc() {
  // A queued job with no outcome member reads as unsettled, that is, an empty optional.
  static const RecordDesc desc{
      "struct QueuedJob",
      {
          required("job", &QueuedJob::job),
          required("attempts", &QueuedJob::attempts),
          required("received_at", &QueuedJob::received_at),
          defaulted("outcome", &QueuedJob::outcome, std::optional<Outcome>{}),
      }};
  return desc;
}

namespace {

// Positions in this table are the variant numbers used below: 0 is done and 1 is failed.
constexpr std::array<std::string_view, 2> kOutcomeVariants{"done", "failed"};

const TagDesc& outcome_tag() {
  static const TagDesc tag{"status", "internally tagged enum Outcome", kOutcomeVariants};
  return tag;
}

const RecordDesc& failed_desc() {
  static const RecordDesc desc{"struct variant Outcome::Failed",
                               {
                                   required("error", &OutcomeFailed::error),
                                   required("retryable", &OutcomeFailed::retryable),
                               }};
  return desc;
}

}  // namespace

Status Reader<Outcome>::read(const Value& value, const Ctx& ctx, Outcome& out) {
  // Finds the variant from the "status" member's name and keeps the object's other members in
  // tagged->rest for the variant's own reader.
  auto tagged = read_tag(value, ctx, outcome_tag());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The variant's fields were gathered from the object: they are read as a parsed value.
  const Ctx content = ctx.content();
  if (tagged->variant == 0) {
    // Done has no fields of its own, so it is read as a unit variant before the outcome is set.
    if (auto s = read_unit_variant(tagged->rest, content); !s) return s;
    out = OutcomeDone{};
    return {};
  }
  OutcomeFailed failed;
  // Any variant other than 0 is read as failed, which needs both error and retryable.
  if (auto s = read_record(tagged->rest, content, failed_desc(), &failed); !s) return s;
  out = std::move(failed);
  return {};
}

Ordered Writer<Outcome>::write(const Outcome& outcome) {
  if (const auto* failed = std::get_if<OutcomeFailed>(&outcome)) {
    // Writes status first, then the failure's error and retryable members. Done is written as the
    // status member alone.
    return write_tagged(outcome_tag(), 1, &failed_desc(), failed);
  }
  return write_tagged(outcome_tag(), 0, nullptr, nullptr);
}

}  // namespace json

nlohmann::json job_format_to_json(JobFormat format) { return std::string(job_format_wire(format)); }

nlohmann::json error_code_to_json(ErrorCode code) { return std::string(error_code_name(code)); }

std::expected<Job, JsonError> read_job(std::string_view text) { return json::read_text<Job>(text); }

std::expected<Job, JsonError> read_job_value(const nlohmann::json& value) {
  return json::read_value<Job>(value);
}

std::expected<std::vector<Job>, JsonError> read_jobs(std::string_view text) {
  return json::read_text<std::vector<Job>>(text);
}

std::expected<std::vector<Job>, JsonError> read_jobs_value(const nlohmann::json& value) {
  return json::read_value<std::vector<Job>>(value);
}

std::expected<QueuedJob, JsonError> read_queued_job(std::string_view bytes) {
  return json::read_text<QueuedJob>(bytes);
}

std::string write_queued_job(const QueuedJob& entry) {
  // Goes through the ordered form, so the written members keep their declared order.
  return json::write_indented(json::to_ordered(entry));
}

}  // namespace ovra::domain
