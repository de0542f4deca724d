/*
 * FakePrintOutputs refuses a PDF for a network printer and otherwise hands out a FakeSink that
 * reports back to it. A sink's print copies the data into a PrintCall. record stores that call,
 * blocks the thread while held, and returns the next scripted result or success. Sinks also note
 * when they connect ahead and when they are destroyed without printing after that. All the
 * recorded lists share one mutex, and sinks keep a raw pointer to the outputs, which must outlive
 * them.
 */
#include "fake_printing.hpp"

namespace ovra::application::testing {

class FakeSink final : public PrintSink {
 public:
  FakeSink(const FakePrintOutputs* outputs, std::string printer, std::string job_id)
      : outputs_(outputs), printer_(std::move(printer)), job_id_(std::move(job_id)) {}
  ~FakeSink() override {
    // This is reported only when connect_ahead was called and no print followed it.
    if (connected_ahead_) outputs_->note_dropped_ahead(job_id_);
  }
  std::string name() const override { return printer_; }
  void connect_ahead() override {
    connected_ahead_ = true;
    outputs_->note_connected_ahead(job_id_);
  }
  [[nodiscard]] std::expected<void, domain::PrintError> print(std::span<const std::uint8_t> data,
                                                              std::uint32_t copies) override {
    connected_ahead_ = false;  // the print takes the connection
    return outputs_->record(
        PrintCall{printer_, std::vector<std::uint8_t>(data.begin(), data.end()), copies, job_id_});
  }

 private:
  const FakePrintOutputs* outputs_;
  std::string printer_;
  std::string job_id_;
  bool connected_ahead_ = false;
};

std::expected<std::unique_ptr<PrintSink>, domain::PrintError> FakePrintOutputs::output_for(
    const domain::PrinterInfo& printer, domain::JobFormat format, const std::string& job_id) const {
  if (format == domain::JobFormat::Pdf &&
      printer.connection == domain::PrinterConnection::Network) {
    return std::unexpected(domain::PrintError{domain::ErrorCode::UnsupportedFormat,
                                              "PDF não é suportado em impressora de rede"});
  }
  // The sink keeps `this` as a raw pointer.
  return std::make_unique<FakeSink>(this, printer.system_name, job_id);
}

void FakePrintOutputs::outcome_saved(const std::string& system_name,
                                     const std::string& job_id) const {
  if (on_outcome_saved) on_outcome_saved(system_name, job_id);
}

void FakePrintOutputs::script(std::expected<void, domain::PrintError> result) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(result));
}

void FakePrintOutputs::note_connected_ahead(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  connected_ahead_.push_back(job_id);
}

void FakePrintOutputs::note_dropped_ahead(const std::string& job_id) const {
  {
    std::lock_guard lock(mutex_);
    dropped_ahead_.push_back(job_id);
  }
  // The hook runs after the lock is released, so it may read dropped_ahead() or other lists.
  if (on_dropped_ahead) on_dropped_ahead(job_id);
}

std::vector<std::string> FakePrintOutputs::dropped_ahead() const {
  std::lock_guard lock(mutex_);
  return dropped_ahead_;
}

std::vector<std::string> FakePrintOutputs::connected_ahead() const {
  std::lock_guard lock(mutex_);
  return connected_ahead_;
}

std::vector<PrintCall> FakePrintOutputs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakePrintOutputs::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
  // Each hold gets a fresh token, so the next held print signals anew. release leaves the token as
  // it is.
  started_ = runtime::CancelToken();
}

void FakePrintOutputs::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // All waiters are woken after the flag is cleared under the lock.
  released_.notify_all();
}

runtime::CancelToken FakePrintOutputs::print_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::expected<void, domain::PrintError> FakePrintOutputs::record(PrintCall call) const {
  std::unique_lock lock(mutex_);
  // The call is stored before any wait, so calls() already shows a print that is still held.
  calls_.push_back(std::move(call));
  if (held_) {
    started_.cancel();
    // This blocks the calling thread, with the mutex released while it waits. The script is read
    // only after release.
    released_.wait(lock, [this] { return !held_; });
  }
  if (script_.empty()) return {};
  auto result = std::move(script_.front());
  script_.pop_front();
  return result;
}

}  // namespace ovra::application::testing
