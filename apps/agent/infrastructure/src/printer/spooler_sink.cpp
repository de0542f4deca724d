#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <stdexcept>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/runtime/log.hpp"
#include "platform/file_io.hpp"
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

// A step of a job on the spooler, for the debug log that times the path.
void step(const char* what, const std::string& job, int spooler_job) {
  if (!job.empty() && ovra::log::enabled(ovra::log::Level::debug, kTarget)) {
    ovra::log::debug(kTarget, what, {{"job", job}, {"spooler_job", spooler_job}});
  }
}

std::string unknown_text(const cups::Settlement& settled) {
  return settled.text.empty() ? IoError::from_errno(settled.error).to_string() : settled.text;
}

// Settles the jobs an earlier attempt of `job`, maybe of an agent since restarted, left on the
// spooler: true when one of them was released, so the document prints without us.
std::expected<bool, PrintError> settle_earlier(http_t* http, const std::string& queue,
                                               const std::string& job,
                                               std::optional<int> release_sent) {
  const cups::Earlier earlier = cups::settle_earlier(http, queue, cups::job_tag(job), release_sent);
  if (!earlier.listed) {
    const std::string context = "Get-Jobs(" + queue + ")";
    if (earlier.error != 0) {
      return std::unexpected(
          domain::print_error_from_io(context, IoError::from_errno(earlier.error)));
    }
    return std::unexpected(PrintError{ErrorCode::SpoolerError, context + ": " + earlier.text});
  }
  switch (earlier.outcome) {
    case cups::Settled::Printed:
      ovra::log::info(kTarget, "documento já entregue por trabalho anterior do spooler",
                      {{"printer", queue}, {"job", job}, {"spooler_job", earlier.job}});
      return true;
    case cups::Settled::NotPrinted:
      return false;
    case cups::Settled::Stalled:
      // Released once: it may have printed in part, and sending it again could print it twice.
      ovra::log::warn(kTarget,
                      "trabalho anterior do spooler parado após liberado; tido por entregue",
                      {{"printer", queue},
                       {"job", job},
                       {"spooler_job", earlier.job},
                       {"state", earlier.text}});
      return true;
    case cups::Settled::Unknown:
      break;
  }
  return std::unexpected(
      PrintError{ErrorCode::SpoolerError,
                 "trabalho " + std::to_string(earlier.job) + " de " + queue +
                     " retido: " + unknown_text({earlier.outcome, earlier.error, earlier.text})});
}

// Every entry of the releases folder; a folder that cannot be read, or stops being readable half
// way, is logged and what was seen so far is used.
void for_each_record(const std::filesystem::path& folder,
                     const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) visit(*it);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ovra::log::warn(kTarget, "falha ao ler a pasta dos registros de liberação",
                    {{"folder", folder.string()}, {"error", domain::error_code_text(ec)}});
  }
}

// A record being written, or left half written by a program killed meanwhile: not a record.
bool temporary_record(const std::string& name) {
  return name.starts_with('.') || name.ends_with(".tmp");
}

}  // namespace

SpoolerAttempts::SpoolerAttempts(std::optional<std::filesystem::path> releases)
    : releases_(std::move(releases)) {}

void SpoolerAttempts::keep_releases_in(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  releases_ = std::move(folder);
}

// One file per queue and job: the spooler job's id on its first line, the key after it, so that
// a file is never taken for another job's.
std::optional<std::filesystem::path> SpoolerAttempts::release_file(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!releases_) return std::nullopt;
  return *releases_ / (cups::sha256_hex(key) + ".release");
}

bool SpoolerAttempts::record_release(const std::string& queue, const std::string& job_id,
                                     int spooler_job) {
  const std::string key = queue + '\0' + job_id;
  {
    std::lock_guard lock(mutex_);
    sent_[key] = spooler_job;
  }
  const auto file = release_file(key);
  if (!file) return true;
  ::mkdir(file->parent_path().c_str(), 0700);  // in the data folder; may exist already
  auto written = write_private_atomic(*file, std::to_string(spooler_job) + "\n" + key);
  if (!written) {
    ovra::log::warn(kTarget, "falha ao registrar a liberação do trabalho do spooler",
                    {{"printer", queue},
                     {"job", job_id},
                     {"spooler_job", spooler_job},
                     {"error", written.error().to_string()}});
  }
  return written.has_value();
}

std::optional<int> SpoolerAttempts::recorded_release(const std::string& queue,
                                                     const std::string& job_id) {
  const std::string key = queue + '\0' + job_id;
  {
    std::lock_guard lock(mutex_);
    if (auto found = sent_.find(key); found != sent_.end()) return found->second;
  }
  const auto file = release_file(key);
  if (!file) return std::nullopt;
  auto content = detail::read_whole_file(*file);
  if (!content) return std::nullopt;
  const std::size_t newline = content->find('\n');
  if (newline == std::string::npos || content->compare(newline + 1, std::string::npos, key) != 0) {
    return std::nullopt;
  }
  int spooler_job = 0;
  const char* first = content->data();
  const auto [end, ec] = std::from_chars(first, first + newline, spooler_job);
  if (ec != std::errc() || end != first + newline || spooler_job <= 0) return std::nullopt;
  return spooler_job;
}

void SpoolerAttempts::forget_release(const std::string& queue, const std::string& job_id) {
  const std::string key = queue + '\0' + job_id;
  {
    std::lock_guard lock(mutex_);
    sent_.erase(key);
  }
  if (const auto file = release_file(key)) ::unlink(file->c_str());
}

// A job failed for good stays among the begun ones: the service may offer it again, and its
// last spooler job, whose state no attempt learned, may have printed since.
void SpoolerAttempts::outcome_saved(const std::string& queue, const std::string& job_id) {
  forget_release(queue, job_id);
  if (auto file = release_file(queue + '\0' + cups::job_tag(job_id))) {
    file->replace_extension(".pdf-release");
    ::unlink(file->c_str());
    ::unlink((file->string() + ".tmp").c_str());  // left by a program killed while writing it
  }
}

void SpoolerAttempts::keep_releases_of(
    const std::vector<std::pair<std::string, std::string>>& pending,
    const std::vector<std::string>& failed, bool failed_known) {
  std::set<std::string> kept;
  std::set<std::string> tags;
  for (const auto& [queue, job_id] : pending) {
    kept.insert(cups::sha256_hex(queue + '\0' + job_id));
    kept.insert(cups::sha256_hex(queue + '\0' + cups::job_tag(job_id)));
    tags.insert(cups::job_tag(job_id));
  }
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    pending_tags_ = std::move(tags);
    pending_known_ = true;
    failed_known_ = failed_known;
    for (const auto& job_id : failed) begin(cups::job_tag(job_id));
    folder = releases_;
  }
  if (!folder) return;
  for_each_record(*folder, [&](const std::filesystem::directory_entry& entry) {
    // Every file is named after the hash of its queue and job, temporary ones too.
    const std::string name = entry.path().filename().string();
    if (kept.contains(name.substr(0, name.find('.')))) return;
    if (::unlink(entry.path().c_str()) == 0) {
      ovra::log::info(kTarget, "registro de liberação de trabalho já resolvido removido",
                      {{"file", name}});
    }
  });
}

bool SpoolerAttempts::may_have_earlier(const std::string& job_id) {
  const std::string tag = cups::job_tag(job_id);
  std::lock_guard lock(mutex_);
  return !pending_known_ || !failed_known_ || begun_full_ || pending_tags_.contains(tag) ||
         begun_.contains(tag);
}

void SpoolerAttempts::attempt_begins(const std::string& job_id) {
  std::string tag = cups::job_tag(job_id);
  std::lock_guard lock(mutex_);
  begin(std::move(tag));
}

void SpoolerAttempts::begin(std::string tag) {
  constexpr std::size_t kMostBegun = 10000;
  if (begun_.size() >= kMostBegun && !begun_.contains(tag)) {
    begun_full_ = true;
    begun_.clear();
  }
  if (!begun_full_) begun_.insert(std::move(tag));
}

void SpoolerAttempts::handed_over(const std::string& job_id) {
  const std::string tag = cups::job_tag(job_id);
  std::lock_guard lock(mutex_);
  begun_.erase(tag);
}

std::set<int> SpoolerAttempts::kept_release_jobs() {
  std::set<int> jobs;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, job] : sent_) jobs.insert(job);
    folder = releases_;
  }
  if (!folder) return jobs;
  for_each_record(*folder, [&](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    if (temporary_record(entry.path().filename().string()) || !entry.is_regular_file(ec)) return;
    auto content = detail::read_whole_file(entry.path());
    if (!content) return;
    int job = 0;
    const char* first = content->data();
    const auto [end, parsed] = std::from_chars(first, first + content->size(), job);
    if (parsed == std::errc() && job > 0 && end != first &&
        (end == first + content->size() || *end == '\n')) {
      jobs.insert(job);
    }
  });
  return jobs;
}

std::optional<std::filesystem::path> SpoolerAttempts::pdf_release_file(const std::string& queue,
                                                                       const std::string& job_id) {
  auto file = release_file(queue + '\0' + job_id);
  if (!file) return std::nullopt;
  ::mkdir(file->parent_path().c_str(), 0700);
  file->replace_extension(".pdf-release");
  return file;
}

void SpoolerAttempts::sweep_leftovers_first() {
  std::lock_guard lock(mutex_);
  if (sweep_ == Sweep::NotAsked) sweep_ = Sweep::Due;
}

void SpoolerAttempts::before_attempt(const SpoolerLimits& limits) {
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return sweep_ != Sweep::Running; });
    if (sweep_ != Sweep::Due) return;
    sweep_ = Sweep::Running;
  }
  // Tried once, even when it throws: later, an attempt of ours may hold a job of its own while
  // it sends it.
  struct SweepEnd {
    SpoolerAttempts& attempts;
    ~SweepEnd() {
      {
        std::lock_guard lock(attempts.mutex_);
        attempts.sweep_ = Sweep::Done;
      }
      attempts.released_.notify_all();
    }
  } sweep_end{*this};
  // A job whose release was recorded may have been released before the agent stopped, and a
  // pending job's own retry settles its spooler jobs: cancelled here, with no history kept, either
  // would read as printed.
  const std::set<int> released_jobs = kept_release_jobs();
  std::set<std::string> pending_tags;
  {
    std::lock_guard lock(mutex_);
    pending_tags = pending_tags_;
  }
  const auto skip = [&](const cups::JobFacts& job) {
    return released_jobs.contains(job.id) || (job.tag && pending_tags.contains(*job.tag));
  };
  cups::Connection conn = cups::connect(limits_of(limits));
  cups::Leftovers leftovers{0, conn.error, {}};
  if (conn.http) leftovers = cups::cancel_held_leftovers(conn.http.get(), skip);
  if (leftovers.cancelled > 0) {
    ovra::log::info(kTarget, "trabalhos retidos de execuções anteriores cancelados no spooler",
                    {{"count", leftovers.cancelled}});
  }
  if (leftovers.error != 0 || !leftovers.text.empty()) {
    ovra::log::warn(
        kTarget, "falha ao cancelar trabalhos retidos de execuções anteriores",
        {{"error", unknown_text({cups::Settled::Unknown, leftovers.error, leftovers.text})}});
  }
}

SpoolerAttempts::Hold::Hold(SpoolerAttempts& attempts, std::string key)
    : attempts_(attempts), key_(std::move(key)) {}

SpoolerAttempts::Hold::~Hold() {
  {
    std::lock_guard lock(attempts_.mutex_);
    attempts_.held_.erase(key_);
  }
  attempts_.released_.notify_all();
}

std::unique_ptr<SpoolerAttempts::Hold> SpoolerAttempts::hold(const std::string& queue,
                                                             const std::string& job_id) {
  // The queue and the agent's job: a byte-identical label of another job is another print.
  std::string key = queue + '\0' + job_id;
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
  return std::unique_ptr<Hold>(new Hold(*this, std::move(key)));
}

SpoolerSink::SpoolerSink(std::string system_name, SpoolerLimits limits,
                         std::shared_ptr<SpoolerAttempts> attempts, std::string job_id)
    : system_name_(std::move(system_name)),
      limits_(limits),
      attempts_(std::move(attempts)),
      job_id_(std::move(job_id)) {
  if (!attempts_) throw std::invalid_argument("SpoolerSink: no SpoolerAttempts");
}

std::string SpoolerSink::name() const { return system_name_; }

std::expected<void, PrintError> SpoolerSink::print(std::span<const std::uint8_t> data,
                                                   std::uint32_t copies) {
  if (data.empty()) return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});
  // A test page has no job of the agent to be retried: its lost answer is settled here or fails.
  const bool tracked = !job_id_.empty();
  attempts_->before_attempt(limits_);
  const auto hold = tracked ? attempts_->hold(system_name_, job_id_) : nullptr;
  auto sent = send(data, copies);
  if (sent && tracked) attempts_->handed_over(job_id_);
  return sent;
}

std::expected<void, PrintError> SpoolerSink::send(std::span<const std::uint8_t> data,
                                                  std::uint32_t copies) {
  const cups::Limits limits = limits_of(limits_);
  const bool tracked = !job_id_.empty();
  const std::string context = "cupsCreateJob(" + system_name_ + ")";
  cups::Connection conn = cups::connect(limits);
  if (!conn.http) {
    return std::unexpected(domain::print_error_from_io(context, IoError::from_errno(conn.error)));
  }
  http_t* http = conn.http.get();
  const std::string resource = cups::printer_resource(system_name_);

  if (tracked) {
    // A job no attempt began before leaves the spooler's history unread.
    const auto recorded = attempts_->recorded_release(system_name_, job_id_);
    if (recorded || attempts_->may_have_earlier(job_id_)) {
      const auto printed = settle_earlier(http, system_name_, job_id_, recorded);
      if (!printed) return std::unexpected(printed.error());
      // A printed one's release goes once the job's outcome is saved.
      if (*printed) return {};
      attempts_->forget_release(system_name_, job_id_);
    }
    attempts_->attempt_begins(job_id_);
  }

  const cups::Answer created = cups::create_job(http, system_name_, 0, cups::job_tag(job_id_));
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
  step("trabalho do spooler criado", job_id_, job_id);

  // Once the job is known not to print, the sent release no longer matters; a printed one's goes
  // once the job's outcome is saved.
  const auto settled_release = [&] {
    if (tracked) attempts_->forget_release(system_name_, job_id_);
  };
  const auto fail = [&](std::string message) {
    conn.http.reset();
    cups::cancel_broken_job(system_name_, job_id, limits);
    settled_release();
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
  const cups::Answer finished = cups::read_answer(http, resource);
  std::string message;
  if (finished.ok()) {
    step("documento aceito pelo spooler", job_id_, job_id);
    // The whole document is on the spooler: only now may the job print. The release is
    // recorded first: should the spooler forget the job, it may still have printed.
    if (tracked && !attempts_->record_release(system_name_, job_id_, job_id)) {
      return fail("Release-Job: registro da liberação não gravado");
    }
    step("liberação registrada", job_id_, job_id);
    const cups::Answer release = cups::release_job(http, system_name_, job_id);
    if (release.ok()) {
      step("trabalho do spooler liberado", job_id_, job_id);
      return {};
    }
    message = "Release-Job: " + answer_text(release);
    if (!release.text.empty()) return fail(message);
  } else {
    message = "cupsGetResponse: " + answer_text(finished);
    if (!finished.text.empty()) return fail(message);  // the spooler refused the document
  }

  // An answer was lost: the job prints if it was released, and one still held by us is cancelled.
  conn.http.reset();
  const cups::Settlement settled = cups::settle(system_name_, job_id, limits, finished.ok());
  switch (settled.outcome) {
    case cups::Settled::Printed:
      ovra::log::info(kTarget, "resposta do spooler perdida; trabalho liberado",
                      {{"printer", system_name_}, {"spooler_job", job_id}});
      return {};
    case cups::Settled::NotPrinted:
      settled_release();
      return std::unexpected(PrintError{ErrorCode::SpoolerError, message});
    case cups::Settled::Stalled:
      // Released once: it may have printed in part, and sending it again could print it twice.
      ovra::log::warn(
          kTarget, "resposta do spooler perdida; trabalho parado após liberado",
          {{"printer", system_name_}, {"spooler_job", job_id}, {"state", settled.text}});
      return {};
    case cups::Settled::Unknown:
      break;
  }
  // The next attempt of this job finds the spooler job by its tag and settles it first.
  return std::unexpected(
      PrintError{ErrorCode::SpoolerError, message + "; trabalho " + std::to_string(job_id) +
                                              " sem estado conhecido: " + unknown_text(settled)});
}

}  // namespace ovra::infrastructure::printer
