/*
 * Tells the JSON record reader how each IPC request's params object maps onto its struct: which
 * keys are required, which are optional and which take a default. Each description is built with
 * RecordDesc::strict in a function-local static and returned by reference, so every call shares
 * one instance.
 */
#include "ovra/presentation/ipc/params.hpp"

namespace ovra::domain::json {

using namespace presentation::ipc;

const RecordDesc& RecordOf<TailParams>::desc() {
  // The language initialises the static once, on first call and thread-safely, so the returned
  // reference stays valid for the rest of the program.
  static const RecordDesc d =
      RecordDesc::strict("struct TailParams", {optional("lines", &TailParams::lines)});
  return d;
}

const RecordDesc& RecordOf<TestParams>::desc() {
  static const RecordDesc d = RecordDesc::strict(
      "struct TestParams",
      {required("printer", &TestParams::printer), optional("format", &TestParams::format)});
  return d;
}

const RecordDesc& RecordOf<DeferParams>::desc() {
  static const RecordDesc d =
      RecordDesc::strict("struct DeferParams", {optional("until_unix", &DeferParams::until_unix)});
  return d;
}

const RecordDesc& RecordOf<PauseParams>::desc() {
  static const RecordDesc d =
      RecordDesc::strict("struct PauseParams", {optional("minutes", &PauseParams::minutes)});
  return d;
}

const RecordDesc& RecordOf<HistoryParams>::desc() {
  static const RecordDesc d = RecordDesc::strict(
      "struct HistoryParams",
      {optional("limit", &HistoryParams::limit), optional("outcome", &HistoryParams::outcome)});
  return d;
}

const RecordDesc& RecordOf<SettingsParams>::desc() {
  // Each setting may be left out on its own, so a params object can carry any subset of them.
  static const RecordDesc d = RecordDesc::strict(
      "struct SettingsParams", {optional("station_name", &SettingsParams::station_name),
                                optional("poll_interval_secs", &SettingsParams::poll_interval_secs),
                                optional("log_level", &SettingsParams::log_level),
                                optional("network_printers", &SettingsParams::network_printers)});
  return d;
}

const RecordDesc& RecordOf<JobParams>::desc() {
  static const RecordDesc d =
      RecordDesc::strict("struct JobParams", {required("job_id", &JobParams::job_id)});
  return d;
}

const RecordDesc& RecordOf<InstallParams>::desc() {
  static const RecordDesc d = RecordDesc::strict(
      "struct InstallParams",
      {required("name", &InstallParams::name), required("host", &InstallParams::host),
       defaulted("port", &InstallParams::port, std::uint16_t{9100}),
       required("kind", &InstallParams::kind)});
  return d;
}

}  // namespace ovra::domain::json
