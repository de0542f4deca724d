#include "ovra/domain/job_json.hpp"

#include <optional>
#include <utility>

#include "ovra/domain/json_write.hpp"

namespace ovra::domain {

namespace json {

const RecordDesc& RecordOf<Job>::desc() {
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

Status Reader<Outcome>::read(const Value& value, const Ctx& ctx, Outcome& out) {
  static constexpr std::array<std::string_view, 2> kVariants{"done", "failed"};
  static const TagDesc tag{"status", "internally tagged enum Outcome", kVariants};
  static const RecordDesc failed_desc{"struct variant Outcome::Failed",
                                      {
                                          required("error", &OutcomeFailed::error),
                                          required("retryable", &OutcomeFailed::retryable),
                                      }};
  auto tagged = read_tag(value, ctx, tag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The variant's fields were gathered from the object: they are read as a parsed value.
  const Ctx content = ctx.content();
  if (tagged->variant == 0) {
    if (auto s = read_unit_variant(tagged->rest, content); !s) return s;
    out = OutcomeDone{};
    return {};
  }
  OutcomeFailed failed;
  if (auto s = read_record(tagged->rest, content, failed_desc, &failed); !s) return s;
  out = std::move(failed);
  return {};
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

namespace {

// Members of one object of the queue file: `"key": value`, one per line, at `indent`.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }

  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
    json::append_quoted(out_, name);
    out_ += ": ";
    return out_;
  }
  void text(std::string_view name, std::string_view value) {
    json::append_quoted(key(name), value);
  }
  void raw(std::string_view name, std::string_view value) { key(name) += value; }
  void close() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_), ' ');
    out_ += '}';
  }
  int inner() const { return indent_ + 2; }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

}  // namespace

std::string write_queued_job(const QueuedJob& entry) {
  std::string out;
  ObjectWriter root(out, 0);
  {
    root.key("job");
    ObjectWriter job(out, root.inner());
    job.text("id", entry.job.id);
    job.text("printer_system_name", entry.job.printer_system_name);
    job.text("format", job_format_wire(entry.job.format));
    job.raw("copies", std::to_string(entry.job.copies));
    job.text("content_url", entry.job.content_url);
    if (entry.job.title) {
      job.text("title", *entry.job.title);
    } else {
      job.raw("title", "null");
    }
    job.close();
  }
  root.raw("attempts", std::to_string(entry.attempts));
  root.text("received_at", entry.received_at);
  if (!entry.outcome) {
    root.raw("outcome", "null");
  } else {
    root.key("outcome");
    ObjectWriter outcome(out, root.inner());
    if (const auto* failed = std::get_if<OutcomeFailed>(&*entry.outcome)) {
      outcome.text("status", "failed");
      outcome.key("error");
      ObjectWriter error(out, outcome.inner());
      error.text("code", error_code_name(failed->error.code));
      error.text("message", failed->error.message);
      error.close();
      outcome.raw("retryable", failed->retryable ? "true" : "false");
    } else {
      outcome.text("status", "done");
    }
    outcome.close();
  }
  root.close();
  return out;
}

}  // namespace ovra::domain
