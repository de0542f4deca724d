#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/domain/config.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::infrastructure::printer {

// How long a spooler sink waits: to connect, and for each answer of the spooler.
struct SpoolerLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(5);
  std::chrono::milliseconds io = std::chrono::seconds(30);
};

// Attempts of the agent's jobs on the spooler, one at a time per queue and job: an attempt looks
// for what earlier attempts left on the spooler and settles it before it creates a job, and two
// attempts doing that together could both find nothing and both print.
//
// It also remembers the Release-Job each attempt sent, kept on disk in `releases` when given:
// a released spooler job the spooler has since forgotten (a restart, a purged history) may have
// printed, so a later attempt, also of a restarted agent, must not send the document again.
class SpoolerAttempts {
 public:
  // The agent makes one for the process and hands it to every sink and to the outcome's path.
  explicit SpoolerAttempts(std::optional<std::filesystem::path> releases = std::nullopt);

  // Keeps the sent releases in `folder` (created when missing) from now on.
  void keep_releases_in(std::filesystem::path folder);
  // Release-Job for `spooler_job` of `job_id` on `queue` is about to be sent. Durable before it
  // returns; false when it could not be written to disk (it is still kept in memory).
  bool record_release(const std::string& queue, const std::string& job_id, int spooler_job);
  // The spooler job an attempt of `job_id` on `queue` sent Release-Job for, if any.
  std::optional<int> recorded_release(const std::string& queue, const std::string& job_id);
  // The release of `job_id` on `queue` no longer matters: the job's outcome is known.
  void forget_release(const std::string& queue, const std::string& job_id);
  // The outcome of `job_id` on `queue` is saved in its queue entry: every release kept for it,
  // also the outside PDF program's, goes.
  void outcome_saved(const std::string& queue, const std::string& job_id);
  // At start-up, before any attempt: the agent's jobs still waiting for their outcome, as (queue,
  // job id). Kept releases of any other job go (its outcome is saved, or its entry is gone), and
  // the sweep leaves the spooler jobs of these alone: their own retry settles them. Only these,
  // and the jobs in `failed` (ended unprinted: the service may offer one again, and its last
  // spooler job may have printed), may have spooler jobs of an earlier run; with
  // `failed_known` false (the history could not be read) any job may.
  void keep_releases_of(const std::vector<std::pair<std::string, std::string>>& pending,
                        const std::vector<std::string>& failed = {}, bool failed_known = true);
  // Whether the spooler may hold jobs of an earlier attempt of `job_id`: always, unless the jobs
  // pending at start-up are known and it is none of them, nor ended unprinted, nor begun since
  // without handing its document over. Asking the spooler costs a listing of its whole history.
  bool may_have_earlier(const std::string& job_id);
  // An attempt of `job_id` is about to create a spooler job.
  void attempt_begins(const std::string& job_id);
  // An attempt of `job_id` handed its document over: no attempt of it follows.
  void handed_over(const std::string& job_id);
  // Where the outside PDF program keeps the release it sent for `job_id` on `queue`, when
  // releases are kept on disk (the folder exists then).
  std::optional<std::filesystem::path> pdf_release_file(const std::string& queue,
                                                        const std::string& job_id);

  // Asks the first attempt of the process to cancel first our jobs the spooler still holds for
  // us from an earlier run (test pages, last attempts that failed), before anything of ours uses
  // the spooler. For the agent's service, once; later calls change nothing.
  void sweep_leftovers_first();
  // Every attempt calls this before it uses the spooler: it does the sweep when one is due, and
  // waits while another attempt does it. A sweep is tried once.
  void before_attempt(const SpoolerLimits& limits);

  // Sole use of one queue and job while it lives.
  class Hold {
   public:
    Hold(Hold&&) = delete;
    ~Hold();

   private:
    friend class SpoolerAttempts;
    Hold(SpoolerAttempts& attempts, std::string key);
    SpoolerAttempts& attempts_;
    std::string key_;
  };
  [[nodiscard]] std::unique_ptr<Hold> hold(const std::string& queue, const std::string& job_id);

 private:
  std::optional<std::filesystem::path> release_file(const std::string& key);
  // The spooler jobs a kept release points to.
  std::set<int> kept_release_jobs();
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::optional<std::filesystem::path> releases_;
  enum class Sweep { NotAsked, Due, Running, Done };
  Sweep sweep_ = Sweep::NotAsked;
  std::map<std::string, int> sent_;  // key -> spooler job
  std::set<std::string> pending_tags_;
  bool pending_known_ = false;
  bool failed_known_ = true;
  // Tags of jobs an attempt began and that are not handed over yet, those that ended unprinted
  // too (in this run, or in an earlier one as its queue entry or the history told at start-up);
  // past the bound every job is looked for again.
  std::set<std::string> begun_;
  bool begun_full_ = false;
  void begin(std::string tag);  // with mutex_ held
};

// RAW document on a CUPS queue: each copy is the whole content, in one document. Every request
// goes over the sink's own connection, within `limits`. The spooler job is created held and
// released only once the whole document is on the spooler. `job_id` is the agent's job the sink
// prints (empty for a test page): the spooler job carries it, so a later attempt finds and
// settles what an earlier one left, even across a restart of the agent, before printing again.
class SpoolerSink final : public application::PrintSink {
 public:
  // `attempts`: the ones every sink of the process shares (never null).
  SpoolerSink(std::string system_name, SpoolerLimits limits,
              std::shared_ptr<SpoolerAttempts> attempts, std::string job_id = {});
  std::string name() const override;
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string system_name_;
  SpoolerLimits limits_;
  std::shared_ptr<SpoolerAttempts> attempts_;
  std::string job_id_;

  std::expected<void, domain::PrintError> send(std::span<const std::uint8_t> data,
                                               std::uint32_t copies);
};

// Plain TCP stream to a network printer; copies are sent back to back on one connection.
class TcpSink final : public application::PrintSink {
 public:
  TcpSink(std::string name, std::string address,
          std::chrono::milliseconds connect_timeout = std::chrono::seconds(5),
          std::chrono::milliseconds write_timeout = std::chrono::seconds(30));
  TcpSink(TcpSink&& other) noexcept;
  TcpSink& operator=(TcpSink&&) = delete;
  ~TcpSink() override;
  std::string name() const override;
  const std::string& address() const { return address_; }
  // Connects now and keeps the connection for the print, sending nothing; a connect that ran
  // out of its limit, or an address that does not resolve, is kept as the print's failure.
  void connect_ahead() override;
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  // A connected socket, or the print's error; `passing` is set when the failure may be gone a
  // moment later: the printer took the connection and dropped it at once, or answered the
  // connect at once with a refusal (a printer busy with the previous job does).
  [[nodiscard]] std::expected<int, domain::PrintError> connect_socket(
      bool* passing = nullptr) const;

  std::string name_;
  std::string address_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds write_timeout_;
  int ahead_ = -1;                                   // the connection made ahead, if any
  std::optional<domain::PrintError> ahead_failure_;  // why the connect ahead failed, if it did
};

// Applies the default port 9100 to an address without a colon.
TcpSink tcp_sink_new(std::string name, std::string address);

// File name of the outside PDF program, looked up next to the agent.
inline constexpr std::string_view kPdfProgramName = "ovra-pdf-print";

struct PdfProgramSettings {
  std::chrono::milliseconds limit = std::chrono::seconds(300);
  // Where the program is looked for when none is configured; the agent's folder when unset.
  std::optional<std::filesystem::path> search_dir;
  // Folder of the temporary PDF file; TMPDIR, else /tmp, when unset.
  std::optional<std::filesystem::path> temp_dir;
  // The attempts the sink takes part in, the ones every sink of the process shares (required).
  std::shared_ptr<SpoolerAttempts> attempts;
};

// PDF documents through the outside PDF program, which submits them to the spooler.
class SumatraSink final : public application::PrintSink {
 public:
  // `job_id`: the agent's job (empty for a test page), handed to the program as OVRA_JOB_ID.
  SumatraSink(std::string system_name, std::optional<std::filesystem::path> sumatra_path,
              PdfProgramSettings settings = {}, std::string job_id = {});
  std::string name() const override;
  const std::optional<std::filesystem::path>& sumatra_path() const { return sumatra_path_; }
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string system_name_;
  std::optional<std::filesystem::path> sumatra_path_;
  PdfProgramSettings settings_;
  std::string job_id_;
};

// The configured path when it names a regular file (no search then), else the program in
// search_dir (the agent's folder when not given).
std::optional<std::filesystem::path> find_sumatra(
    const std::optional<std::filesystem::path>& configured,
    const std::optional<std::filesystem::path>& search_dir);
std::optional<std::filesystem::path> find_sumatra(
    const std::optional<std::filesystem::path>& configured);

// Folder of the running program, when it can be read.
std::optional<std::filesystem::path> current_exe_dir();

// `job_id`: the agent's job the sink prints; empty for a test page. `attempts`: the process's.
[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
choose_output(const domain::PrinterInfo& printer, domain::JobFormat format,
              const std::optional<std::filesystem::path>& sumatra_path,
              std::shared_ptr<SpoolerAttempts> attempts, const std::string& job_id = {});

[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
output_for_config(const domain::PrinterInfo& printer, domain::JobFormat format,
                  const domain::Config& config, std::shared_ptr<SpoolerAttempts> attempts);

// The PrintOutputs bound by the composition root: its sinks and the saved outcomes reach the
// same attempts.
class LocalOutputs final : public application::PrintOutputs {
 public:
  LocalOutputs(std::optional<std::filesystem::path> sumatra_path,
               std::shared_ptr<SpoolerAttempts> attempts);
  [[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
  output_for(const domain::PrinterInfo& printer, domain::JobFormat format,
             const std::string& job_id) const override;
  void outcome_saved(const std::string& system_name, const std::string& job_id) const override;

 private:
  std::optional<std::filesystem::path> sumatra_path_;
  std::shared_ptr<SpoolerAttempts> attempts_;
};

}  // namespace ovra::infrastructure::printer
