#pragma once

// Collects the events logged while it lives, whatever the process-wide level, so a test can
// assert that a warning was logged with the expected fields:
//
//   ovra::log::testing::CaptureLogs logs;
//   ... code under test ...
//   const auto* e = logs.find(ovra::log::Level::warn, "falha ao remover da fila");
//   ASSERT_NE(e, nullptr);
//   EXPECT_EQ(e->field("job"), "j1");

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/runtime/log.hpp"

namespace ovra::log::testing {

struct CapturedEvent {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name, or nothing.
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureLogs {
 public:
  // Every level of every target, or only what `filter_text` enables ("warn").
  CaptureLogs();
  explicit CaptureLogs(std::string_view filter_text);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  // A copy of what was captured so far, in the order logged.
  std::vector<CapturedEvent> events() const;
  // The first event of that level whose message equals `message`; the pointer stays valid
  // until the next call on this object.
  const CapturedEvent* find(Level level, std::string_view message) const;
  std::size_t count(Level level) const;
  void clear();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  SinkId id_ = 0;
  mutable std::vector<CapturedEvent> snapshot_;
};

}  // namespace ovra::log::testing
