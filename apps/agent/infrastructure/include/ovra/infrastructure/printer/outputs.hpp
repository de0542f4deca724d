#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// Spooler jobs whose final answer was lost and whose state could not be learned. Sinks are made
// per attempt, so the next attempt of the same document on the same queue finds the job here
// and settles it before sending anything: a lost answer never prints a document twice.
class UnsettledSpoolerJobs {
 public:
  // The one the agent's sinks share.
  static std::shared_ptr<UnsettledSpoolerJobs> shared();

  void remember(const std::string& key, int job_id);
  std::optional<int> find(const std::string& key) const;
  void forget(const std::string& key);

 private:
  static constexpr std::size_t kMaxKept = 64;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> jobs_;  // oldest first
};

// RAW document on a CUPS queue: each copy is the whole content, in one document. Every request
// goes over the sink's own connection, within `limits`.
class SpoolerSink final : public application::PrintSink {
 public:
  explicit SpoolerSink(std::string system_name, SpoolerLimits limits = {},
                       std::shared_ptr<UnsettledSpoolerJobs> unsettled = nullptr);
  std::string name() const override;
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override;

 private:
  std::string system_name_;
  SpoolerLimits limits_;
  std::shared_ptr<UnsettledSpoolerJobs> unsettled_;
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

[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
choose_output(const domain::PrinterInfo& printer, domain::JobFormat format,
              const std::optional<std::filesystem::path>& sumatra_path);

[[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
output_for_config(const domain::PrinterInfo& printer, domain::JobFormat format,
                  const domain::Config& config);

// The PrintOutputs bound by the composition root.
class LocalOutputs final : public application::PrintOutputs {
 public:
  explicit LocalOutputs(std::optional<std::filesystem::path> sumatra_path);
  [[nodiscard]] std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>
  output_for(const domain::PrinterInfo& printer, domain::JobFormat format) const override;

 private:
  std::optional<std::filesystem::path> sumatra_path_;
};

}  // namespace ovra::infrastructure::printer
