#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/application/ports/printer_source.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::application::testing {

// Lists whatever the test sets; counts the listings. While held, a listing blocks its pool
// thread until release(); `listing_started()` is cancelled when such a listing begins.
class FakePrinterSource final : public PrinterSource {
 public:
  std::vector<domain::PrinterInfo> list() override {
    std::unique_lock lock(mutex_);
    ++listings_;
    if (held_) {
      started_.cancel();
      released_.wait(lock, [this] { return !held_; });
    }
    return printers_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  runtime::CancelToken listing_started() const { return started_; }
  void set(std::vector<domain::PrinterInfo> printers) {
    std::lock_guard lock(mutex_);
    printers_ = std::move(printers);
  }
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<domain::PrinterInfo> printers_;
  int listings_ = 0;
  bool held_ = false;
  runtime::CancelToken started_;
};

// One print as the fake outputs saw it.
struct PrintCall {
  std::string printer;
  std::vector<std::uint8_t> data;
  std::uint32_t copies = 0;
  std::string job_id;  // the agent's job the sink was made for
};

// Sinks whose prints follow a script of results (success once the script is used up). A PDF job
// for a network printer is refused, as the real outputs do. While held, a print blocks its
// pool thread until release(); `print_started()` is cancelled when such a print begins.
class FakePrintOutputs final : public PrintOutputs {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<PrintSink>, domain::PrintError> output_for(
      const domain::PrinterInfo& printer, domain::JobFormat format,
      const std::string& job_id) const override;
  void outcome_saved(const std::string& system_name, const std::string& job_id) const override;

  void script(std::expected<void, domain::PrintError> result);
  // Called by outcome_saved with the printer and the job; set before the outputs are used.
  std::function<void(const std::string&, const std::string&)> on_outcome_saved;
  std::vector<PrintCall> calls() const;
  // The jobs whose sinks were connected ahead of their print, in order.
  std::vector<std::string> connected_ahead() const;
  // The jobs whose sinks were connected ahead and dropped without printing, in order.
  std::vector<std::string> dropped_ahead() const;
  // Called with the job when such a sink is dropped; set before the outputs are used.
  std::function<void(const std::string&)> on_dropped_ahead;

  void hold();
  void release();
  runtime::CancelToken print_started() const;

  // Called by the sinks.
  [[nodiscard]] std::expected<void, domain::PrintError> record(PrintCall call) const;
  void note_connected_ahead(const std::string& job_id) const;
  void note_dropped_ahead(const std::string& job_id) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::deque<std::expected<void, domain::PrintError>> script_;
  mutable std::vector<PrintCall> calls_;
  mutable std::vector<std::string> connected_ahead_;
  mutable std::vector<std::string> dropped_ahead_;
  bool held_ = false;
  runtime::CancelToken started_;
};

}  // namespace ovra::application::testing
