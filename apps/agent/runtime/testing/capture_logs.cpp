/*
 * A test sink that copies each recorded event into owned strings under a mutex. CaptureLogs
 * registers the collector with its own filter, so the global level does not limit what it sees,
 * and unregisters it when destroyed. The queries work on copies of the captured list.
 */
#include "ovra/runtime/testing/capture_logs.hpp"

#include <algorithm>

namespace ovra::log::testing {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  const auto it = std::ranges::find(fields, name, &std::pair<std::string, std::string>::first);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

class CaptureLogs::Collector final : public Sink {
 public:
  void record(const Event& event) override {
    // The target, the message and the field names are copied, because write() builds the event on
    // its stack and it lives only for that call.
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// "trace" lets every level through for every target.
CaptureLogs::CaptureLogs() : CaptureLogs("trace") {}

CaptureLogs::CaptureLogs(std::string_view filter_text)
    : collector_(std::make_shared<Collector>()),
      id_(add_sink(collector_, log_filter(filter_text))) {}

CaptureLogs::~CaptureLogs() { remove_sink(id_); }

std::vector<CapturedEvent> CaptureLogs::events() const { return collector_->events(); }

const CapturedEvent* CaptureLogs::find(Level level, std::string_view message) const {
  // The copy is kept in a member so the returned pointer has something to point into; the next
  // find replaces it.
  snapshot_ = collector_->events();
  const auto it = std::ranges::find_if(
      snapshot_, [&](const CapturedEvent& e) { return e.level == level && e.message == message; });
  return it == snapshot_.end() ? nullptr : &*it;
}

std::size_t CaptureLogs::count(Level level) const {
  const auto all = collector_->events();
  return static_cast<std::size_t>(std::ranges::count(all, level, &CapturedEvent::level));
}

void CaptureLogs::clear() { collector_->clear(); }

}  // namespace ovra::log::testing
