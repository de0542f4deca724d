#pragma once

// The diagnosis report's field lists: `doctor --json` writes it in their order, the pipe with
// its keys sorted.

#include "ovra/domain/json_read.hpp"
#include "ovra/domain/release.hpp"

namespace ovra::domain::json {

// id, status, message, hint (left out when absent).
template <>
struct RecordOf<DoctorCheck> {
  static const RecordDesc& desc();
};
// version, os, checks, printers.
template <>
struct RecordOf<DoctorReport> {
  static const RecordDesc& desc();
};

}  // namespace ovra::domain::json
