#pragma once

// The params records of the control socket's methods and their strict decoding: every key must
// be a field, every value must have the field's type and range, enum texts match exactly. A
// failure is the "bad_params" error with the reader's text for the first problem found (members
// visited in ascending key order, then the required fields in declaration order).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/config_json.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/domain/json_read.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/domain/printer_json.hpp"
#include "ovra/ipc_methods/methods.hpp"
#include "ovra/presentation/ipc/protocol.hpp"

namespace ovra::presentation::ipc {

struct TailParams {
  std::optional<std::uint64_t> lines;
  friend bool operator==(const TailParams&, const TailParams&) = default;
};

struct TestParams {
  std::string printer;
  std::optional<domain::JobFormat> format;
  friend bool operator==(const TestParams&, const TestParams&) = default;
};

struct DeferParams {
  std::optional<std::int64_t> until_unix;
  friend bool operator==(const DeferParams&, const DeferParams&) = default;
};

struct PauseParams {
  std::optional<std::uint64_t> minutes;
  friend bool operator==(const PauseParams&, const PauseParams&) = default;
};

struct HistoryParams {
  std::optional<std::uint64_t> limit;
  std::optional<domain::HistoryOutcome> outcome;
  friend bool operator==(const HistoryParams&, const HistoryParams&) = default;
};

struct SettingsParams {
  std::optional<std::string> station_name;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::string> log_level;
  std::optional<std::vector<domain::NetworkPrinterConfig>> network_printers;
  friend bool operator==(const SettingsParams&, const SettingsParams&) = default;
};

struct JobParams {
  std::string job_id;
  friend bool operator==(const JobParams&, const JobParams&) = default;
};

struct InstallParams {
  std::string name;
  std::string host;
  std::uint16_t port = 9100;
  domain::PrinterKind kind = domain::PrinterKind::Zpl;
  friend bool operator==(const InstallParams&, const InstallParams&) = default;
};

// The strict decoding alone, as the install method takes its params: null is an error.
template <class P>
[[nodiscard]] std::expected<P, IpcError> decode_params(const nlohmann::json& params) {
  auto decoded = domain::json::read_value<P>(params);
  if (!decoded) return std::unexpected(bad_params(decoded.error()));
  return std::move(*decoded);
}

// Null params give the record with its null-params values (every optional field absent, a
// required text empty); anything else goes through the strict decoding.
template <class P>
[[nodiscard]] std::expected<P, IpcError> parse_params(const nlohmann::json& params) {
  if (params.is_null()) return P{};
  return decode_params<P>(params);
}

// The params record the method table names for a method.
template <ipc_methods::Method M>
struct ParamsOf;
#define OVRA_IPC_PARAMS_OF(id, record)       \
  template <>                                \
  struct ParamsOf<ipc_methods::Method::id> { \
    using type = record;                     \
  };
OVRA_IPC_METHOD_PARAMS(OVRA_IPC_PARAMS_OF)
#undef OVRA_IPC_PARAMS_OF

// A method's params as its row in the method table reads them: its record, and null allowed
// (optional) or not (required).
template <ipc_methods::Method M>
[[nodiscard]] std::expected<typename ParamsOf<M>::type, IpcError> read_params(
    const nlohmann::json& params) {
  using P = typename ParamsOf<M>::type;
  constexpr auto form = ipc_methods::spec_of(M).params;
  static_assert(form != ipc_methods::ParamsForm::None);
  if constexpr (form == ipc_methods::ParamsForm::Optional) return parse_params<P>(params);
  return decode_params<P>(params);
}

}  // namespace ovra::presentation::ipc

namespace ovra::domain::json {
#define OVRA_IPC_PARAMS_RECORD(T)         \
  template <>                             \
  struct RecordOf<presentation::ipc::T> { \
    static const RecordDesc& desc();      \
  };
OVRA_IPC_PARAMS_RECORD(TailParams)
OVRA_IPC_PARAMS_RECORD(TestParams)
OVRA_IPC_PARAMS_RECORD(DeferParams)
OVRA_IPC_PARAMS_RECORD(PauseParams)
OVRA_IPC_PARAMS_RECORD(HistoryParams)
OVRA_IPC_PARAMS_RECORD(SettingsParams)
OVRA_IPC_PARAMS_RECORD(JobParams)
OVRA_IPC_PARAMS_RECORD(InstallParams)
#undef OVRA_IPC_PARAMS_RECORD
}  // namespace ovra::domain::json
