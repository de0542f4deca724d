#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::application {

// Puts one job's bytes on one printer. Made for one job or test page, owned by the caller and
// dropped after printing.
class PrintSink {
 public:
  virtual ~PrintSink() = default;

  // The printer's system_name.
  virtual std::string name() const = 0;

  // Blocking; runs on the caller's thread. A copy count of 0 prints once.
  [[nodiscard]] virtual std::expected<void, domain::PrintError> print(
      std::span<const std::uint8_t> data, std::uint32_t copies) = 0;

  // Opens now what the print will use, where there is a connection to make, and sends nothing
  // on it; a sink dropped afterwards leaves the printer as it was. Nothing is reported here: a
  // printer that could not be reached within the limit is the print's failure, without a second
  // try; one that refused at once, or whose connection dropped before the print, is connected
  // anew by it. Blocking.
  virtual void connect_ahead() {}
};

// Picks the sink for a printer and a job format. Holds no mutable state; callable from any
// thread; each call makes a new sink, for the agent's job `job_id`. A refusal comes back before
// anything is opened.
class PrintOutputs {
 public:
  virtual ~PrintOutputs() = default;

  [[nodiscard]] virtual std::expected<std::unique_ptr<PrintSink>, domain::PrintError> output_for(
      const domain::PrinterInfo& printer, domain::JobFormat format,
      const std::string& job_id) const = 0;

  // The outcome of `job_id`, printed on `system_name`, is saved: whatever the outputs kept to
  // settle a retry of it may go. Blocking; runs on the caller's thread.
  virtual void outcome_saved(const std::string& system_name, const std::string& job_id) const {
    (void)system_name;
    (void)job_id;
  }
};

}  // namespace ovra::application
