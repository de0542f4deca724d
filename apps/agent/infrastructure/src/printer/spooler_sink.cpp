#include <algorithm>
#include <cerrno>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/runtime/log.hpp"
#include "printer/cups_client.hpp"

namespace ovra::infrastructure::printer {

using domain::ErrorCode;
using domain::IoError;
using domain::PrintError;

namespace {

constexpr const char* kTarget = "ovra_infrastructure::printer::spooler_sink";

cups::Limits limits_of(const SpoolerLimits& limits) { return {limits.connect, limits.io}; }

std::string answer_text(const cups::Answer& answer) {
  if (!answer.text.empty()) return answer.text;
  return IoError::from_errno(answer.error).to_string();
}

// The queue and the agent's job: what makes a later print the retry of a lost one. A byte-identical
// label of another job is another print.
std::string job_key(const std::string& queue, const std::string& job_id) {
  return queue + '\0' + job_id;
}

std::string unknown_text(const cups::Settlement& settled) {
  return settled.text.empty() ? IoError::from_errno(settled.error).to_string() : settled.text;
}

}  // namespace

UnsettledSpoolerJobs::UnsettledSpoolerJobs(Clock::duration max_age,
                                           std::function<Clock::time_point()> now)
    : max_age_(max_age), now_(std::move(now)) {}

std::shared_ptr<UnsettledSpoolerJobs> UnsettledSpoolerJobs::shared() {
  static const auto jobs = std::make_shared<UnsettledSpoolerJobs>();
  return jobs;
}

UnsettledSpoolerJobs::Hold::Hold(UnsettledSpoolerJobs& jobs, std::string key)
    : jobs_(jobs), key_(std::move(key)) {}

UnsettledSpoolerJobs::Hold::~Hold() {
  {
    std::lock_guard lock(jobs_.mutex_);
    jobs_.held_.erase(key_);
  }
  jobs_.released_.notify_all();
}

std::unique_ptr<UnsettledSpoolerJobs::Hold> UnsettledSpoolerJobs::hold(const std::string& key) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
  return std::unique_ptr<Hold>(new Hold(*this, key));
}

void UnsettledSpoolerJobs::drop_expired_locked() {
  const Clock::time_point now = now_();
  std::erase_if(jobs_, [&](const Entry& entry) {
    if (now - entry.at < max_age_) return false;
    ovra::log::warn(kTarget, "trabalho do spooler sem estado conhecido esquecido por idade",
                    {{"spooler_job", entry.job_id}});
    return true;
  });
}

void UnsettledSpoolerJobs::remember(const std::string& key, int job_id) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  std::erase_if(jobs_, [&](const Entry& entry) { return entry.key == key; });
  if (jobs_.size() >= kMaxKept) {
    // Its job may print twice if retried; the log says which spooler job to look at.
    ovra::log::warn(kTarget, "trabalho do spooler sem estado conhecido esquecido; lista cheia",
                    {{"spooler_job", jobs_.front().job_id}});
    jobs_.erase(jobs_.begin());
  }
  jobs_.push_back(Entry{key, job_id, now_()});
}

std::optional<int> UnsettledSpoolerJobs::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  for (const Entry& entry : jobs_) {
    if (entry.key == key) return entry.job_id;
  }
  return std::nullopt;
}

void UnsettledSpoolerJobs::forget(const std::string& key, int job_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_,
                [&](const Entry& entry) { return entry.key == key && entry.job_id == job_id; });
}

SpoolerSink::SpoolerSink(std::string system_name, SpoolerLimits limits,
                         std::shared_ptr<UnsettledSpoolerJobs> unsettled, std::string job_id)
    : system_name_(std::move(system_name)),
      limits_(limits),
      unsettled_(unsettled ? std::move(unsettled) : UnsettledSpoolerJobs::shared()),
      job_id_(std::move(job_id)) {}

std::string SpoolerSink::name() const { return system_name_; }

std::expected<void, PrintError> SpoolerSink::print(std::span<const std::uint8_t> data,
                                                   std::uint32_t copies) {
  if (data.empty()) return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});
  const cups::Limits limits = limits_of(limits_);
  // A test page has no job of the agent to be retried: its lost answer is settled here or fails.
  const bool tracked = !job_id_.empty();
  const std::string key = job_key(system_name_, job_id_);
  const auto hold = tracked ? unsettled_->hold(key) : nullptr;

  if (const auto earlier = tracked ? unsettled_->find(key) : std::nullopt) {
    const cups::Settlement settled = cups::settle(system_name_, *earlier, limits);
    if (settled.outcome == cups::Settled::Unknown) {
      return std::unexpected(PrintError{
          ErrorCode::SpoolerError, "trabalho " + std::to_string(*earlier) + " de " + system_name_ +
                                       " sem estado conhecido: " + unknown_text(settled)});
    }
    unsettled_->forget(key, *earlier);
    if (settled.outcome == cups::Settled::Printed) {
      ovra::log::info(kTarget, "documento já impresso por trabalho anterior do spooler",
                      {{"printer", system_name_}, {"spooler_job", *earlier}});
      return {};
    }
  }

  const std::string context = "cupsCreateJob(" + system_name_ + ")";
  cups::Connection conn = cups::connect(limits);
  if (!conn.http) {
    return std::unexpected(domain::print_error_from_io(context, IoError::from_errno(conn.error)));
  }
  http_t* http = conn.http.get();
  const std::string resource = cups::printer_resource(system_name_);

  const cups::Answer created = cups::create_job(http, system_name_);
  if (!created.ok()) {
    if (created.error != 0) {
      return std::unexpected(
          domain::print_error_from_io(context, IoError::from_errno(created.error)));
    }
    return std::unexpected(PrintError{ErrorCode::PrinterOffline, context + ": " + created.text});
  }
  const int job_id = cups::job_id_of(created);
  if (job_id <= 0) {
    return std::unexpected(PrintError{ErrorCode::SpoolerError, context + ": job-id ausente"});
  }

  const auto fail = [&](std::string message) {
    conn.http.reset();
    cups::cancel_broken_job(system_name_, job_id, limits);
    return std::unexpected(PrintError{ErrorCode::SpoolerError, std::move(message)});
  };
  const auto socket_text = [&] {
    const int err = httpError(http);
    return IoError::from_errno(err != 0 ? err : ECONNRESET).to_string();
  };

  if (!cups::start_document(http, system_name_, job_id, CUPS_FORMAT_RAW)) {
    return fail("cupsSendRequest: " + socket_text());
  }
  const std::uint32_t count = copies == 0 ? 1 : copies;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* bytes = reinterpret_cast<const char*>(data.data());
    if (cupsWriteRequestData(http, bytes, data.size()) != HTTP_STATUS_CONTINUE) {
      return fail("cupsWriteRequestData: " + socket_text());
    }
  }
  // CUPS takes the job only with this answer.
  const cups::Answer finished = cups::read_answer(http, resource);
  if (finished.ok()) return {};
  const std::string message = "cupsGetResponse: " + answer_text(finished);
  if (!finished.text.empty()) return fail(message);  // the spooler refused the document

  // The whole document went out but the answer was lost: the spooler may print it anyway.
  conn.http.reset();
  const cups::Settlement settled = cups::settle(system_name_, job_id, limits);
  switch (settled.outcome) {
    case cups::Settled::Printed:
      ovra::log::info(kTarget, "resposta final do spooler perdida; trabalho impresso",
                      {{"printer", system_name_}, {"spooler_job", job_id}});
      return {};
    case cups::Settled::NotPrinted:
      return std::unexpected(PrintError{ErrorCode::SpoolerError, message});
    case cups::Settled::Unknown:
      break;
  }
  if (tracked) unsettled_->remember(key, job_id);
  return std::unexpected(
      PrintError{ErrorCode::SpoolerError, message + "; trabalho " + std::to_string(job_id) +
                                              " sem estado conhecido: " + unknown_text(settled)});
}

}  // namespace ovra::infrastructure::printer
