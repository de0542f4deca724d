#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Spooler jobs whose final answer was lost and whose state could not be learned, by the agent's
// job. Sinks are made per attempt, so the next attempt of the same job finds its spooler job here
// and settles it before sending anything: a lost answer never prints a job twice.
class UnsettledSpoolerJobs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKept = 64;

  // An entry older than `max_age` is dropped: by then the spooler has long forgotten the job.
  explicit UnsettledSpoolerJobs(Clock::duration max_age = std::chrono::hours(24),
                                std::function<Clock::time_point()> now = Clock::now);

  // The one the agent's sinks share.
  static std::shared_ptr<UnsettledSpoolerJobs> shared();

  // Sole use of one key while it lives: an attempt holds it from the lookup through the
  // settling, so two attempts of one job never settle or record the same entry together.
  class Hold {
   public:
    Hold(Hold&&) = delete;
    ~Hold();

   private:
    friend class UnsettledSpoolerJobs;
    Hold(UnsettledSpoolerJobs& jobs, std::string key);
    UnsettledSpoolerJobs& jobs_;
    std::string key_;
  };
  [[nodiscard]] std::unique_ptr<Hold> hold(const std::string& key);

  void remember(const std::string& key, int job_id);
  std::optional<int> find(const std::string& key);
  // Removes the entry only while it still names `job_id`.
  void forget(const std::string& key, int job_id);

 private:
  struct Entry {
    std::string key;
    int job_id = 0;
    Clock::time_point at;
  };
  void drop_expired_locked();

  Clock::duration max_age_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::vector<Entry> jobs_;  // oldest first
};

// RAW document on a CUPS queue: each copy is the whole content, in one document. Every request
// goes over the sink's own connection, within `limits`. `job_id` is the agent's job the sink
// prints (empty for a test page): a lost final answer is remembered under it.
class SpoolerSink final : public application::PrintSink {
 public:
  explicit SpoolerSink(std::string system_name, SpoolerLimits limits = {},
                       std::shared_ptr<UnsettledSpoolerJobs> unsettled = nullptr,
                       std::string job_id = {});
  std::string name() const override;
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string system_name_;
  SpoolerLimits limits_;
  std::shared_ptr<UnsettledSpoolerJobs> unsettled_;
  std::string job_id_;
};

// Plain TCP stream to a network printer; copies are sent back to back on one connection.
class TcpSink final : public application::PrintSink {
 public:
  TcpSink(std::string name, std::string address,
          std::chrono::milliseconds connect_timeout = std::chrono::seconds(5),
          std::chrono::milliseconds write_timeout = std::chrono::seconds(30));
  std::string name() const override;
  const std::string& address() const { return address_; }
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string name_;
  std::string address_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds write_timeout_;
};

// Applies the default port 9100 to an address without a colon.
TcpSink tcp_sink_new(std::string name, std::string address);

// File name of the outside PDF program, looked up next to the agent.
inline constexpr std::string_view kPdfProgramName = "ovra-pdf-print";

struct PdfProgramSettings {
  std::chrono::milliseconds limit = std::chrono::seconds(300);
  std::chrono::milliseconds poll_interval{100};
  // Where the program is looked for when none is configured; the agent's folder when unset.
  std::optional<std::filesystem::path> search_dir;
  // Folder of the temporary PDF file; TMPDIR, else /tmp, when unset.
  std::optional<std::filesystem::path> temp_dir;
};

// PDF documents through the outside PDF program, which submits them to the spooler.
class SumatraSink final : public application::PrintSink {
 public:
  SumatraSink(std::string system_name, std::optional<std::filesystem::path> sumatra_path,
              PdfProgramSettings settings = {});
  std::string name() const override;
  const std::optional<std::filesystem::path>& sumatra_path() const { return sumatra_path_; }
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string system_name_;
  std::optional<std::filesystem::path> sumatra_path_;
  PdfProgramSettings settings_;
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

// `job_id`: the agent's job the sink prints; empty for a test page.
[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
choose_output(const domain::PrinterInfo& printer, domain::JobFormat format,
              const std::optional<std::filesystem::path>& sumatra_path,
              const std::string& job_id = {});

[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
output_for_config(const domain::PrinterInfo& printer, domain::JobFormat format,
                  const domain::Config& config);

// The PrintOutputs bound by the composition root.
class LocalOutputs final : public application::PrintOutputs {
 public:
  explicit LocalOutputs(std::optional<std::filesystem::path> sumatra_path);
  [[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
  output_for(const domain::PrinterInfo& printer, domain::JobFormat format,
             const std::string& job_id) const override;

 private:
  std::optional<std::filesystem::path> sumatra_path_;
};

}  // namespace ovra::infrastructure::printer
