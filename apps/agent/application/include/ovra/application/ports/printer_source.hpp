#pragma once

#include <vector>

#include "ovra/domain/printer.hpp"

namespace ovra::application {

// The station's printers as the agent sees them right now. Blocking: callers run it on the
// blocking pool. Never fails: a source that cannot be listed reports it itself and leaves its
// share of the list empty.
class PrinterSource {
 public:
  virtual ~PrinterSource() = default;

  // Sorted by system_name (byte order).
  virtual std::vector<domain::PrinterInfo> list() = 0;
};

}  // namespace ovra::application
