#include <openssl/evp.h>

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

// The same document, copies and queue: what makes a later print the retry of a lost one.
std::string document_key(const std::string& queue, std::span<const std::uint8_t> data,
                         std::uint32_t copies) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string key = queue + '\0' + std::to_string(copies == 0 ? 1 : copies) + '\0';
  key.append(reinterpret_cast<const char*>(digest), length);
  return key;
}

std::string unknown_text(const cups::Settlement& settled) {
  return settled.text.empty() ? IoError::from_errno(settled.error).to_string() : settled.text;
}

}  // namespace

std::shared_ptr<UnsettledSpoolerJobs> UnsettledSpoolerJobs::shared() {
  static const auto jobs = std::make_shared<UnsettledSpoolerJobs>();
  return jobs;
}

void UnsettledSpoolerJobs::remember(const std::string& key, int job_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const auto& entry) { return entry.first == key; });
  if (jobs_.size() >= kMaxKept) jobs_.erase(jobs_.begin());
  jobs_.emplace_back(key, job_id);
}

std::optional<int> UnsettledSpoolerJobs::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, job] : jobs_) {
    if (k == key) return job;
  }
  return std::nullopt;
}

void UnsettledSpoolerJobs::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const auto& entry) { return entry.first == key; });
}

SpoolerSink::SpoolerSink(std::string system_name, SpoolerLimits limits,
                         std::shared_ptr<UnsettledSpoolerJobs> unsettled)
    : system_name_(std::move(system_name)),
      limits_(limits),
      unsettled_(unsettled ? std::move(unsettled) : UnsettledSpoolerJobs::shared()) {}

std::string SpoolerSink::name() const { return system_name_; }

std::expected<void, PrintError> SpoolerSink::print(std::span<const std::uint8_t> data,
                                                   std::uint32_t copies) {
  if (data.empty()) return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});
  const cups::Limits limits = limits_of(limits_);
  const std::string key = document_key(system_name_, data, copies);

  if (const auto earlier = unsettled_->find(key)) {
    const cups::Settlement settled = cups::settle(system_name_, *earlier, limits);
    if (settled.outcome == cups::Settled::Unknown) {
      return std::unexpected(PrintError{
          ErrorCode::SpoolerError, "trabalho " + std::to_string(*earlier) + " de " + system_name_ +
                                       " sem estado conhecido: " + unknown_text(settled)});
    }
    unsettled_->forget(key);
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
  unsettled_->remember(key, job_id);
  return std::unexpected(
      PrintError{ErrorCode::SpoolerError, message + "; trabalho " + std::to_string(job_id) +
                                              " sem estado conhecido: " + unknown_text(settled)});
}

}  // namespace ovra::infrastructure::printer
