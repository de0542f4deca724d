/*
 * Lists the printers known to the CUPS spooler and merges them with network printers from
 * configuration. enum_printers_level2 opens a connection and asks for the default printer's name.
 * It then sends CUPS-Get-Printers and walks the flat attribute list, collecting each printer group
 * into a SpoolerRecord. printer_from_info2 turns each record into a PrinterInfo whose state,
 * connection and kind are derived from the record's fields. enum_spooler_printers turns a failed
 * listing into a logged warning and an empty list, and merge_printers overlays the configured
 * entries and sorts by name.
 */
#include "ovra/infrastructure/printer/discovery.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "ovra/domain/io_error.hpp"
#include "ovra/runtime/log.hpp"
#include "printer/cups_client.hpp"

namespace ovra::infrastructure::printer {

using domain::PrinterConnection;
using domain::PrinterInfo;
using domain::PrinterKind;
using domain::PrinterState;

namespace {

constexpr const char* kTarget = "ovra_infrastructure::printer::discovery";

using cups::IppPtr;

// Null and empty C strings both become nullopt, so a missing IPP string and an empty one are
// handled as one case.
std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

bool starts_with_upper(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A state reason without its severity suffix, and the suffix ("" for a bare reason).
std::pair<std::string_view, std::string_view> split_severity(std::string_view reason) {
  // For example, "media-jam-error" splits into "media-jam" and "-error", while "media-jam" comes
  // back whole with an empty suffix.
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.ends_with(suffix)) {
      return {reason.substr(0, reason.size() - suffix.size()), suffix};
    }
  }
  return {reason, {}};
}

// Offline outranks Error, which outranks Printing. Offline comes from not accepting jobs or from
// an "offline" reason of any severity except "-warning", so "offline-report" sets it and
// "offline-warning" does not.
PrinterState state_of(const SpoolerRecord& record) {
  bool offline = !record.accepting_jobs;
  bool error = false;
  for (const std::string& reason : record.state_reasons) {
    const auto [base, severity] = split_severity(reason);
    if (base == "offline") {
      offline = offline || severity != "-warning";
    } else if (severity == "-error") {
      error = true;
    } else if (severity.empty() && (base == "media-jam" || base == "media-empty")) {
      error = true;  // a bare reason is an error
    }
  }
  if (offline) return PrinterState::Offline;
  if (error) return PrinterState::Error;
  if (record.state == IPP_PSTATE_PROCESSING) return PrinterState::Printing;
  return PrinterState::Idle;  // a stopped (paused) queue is idle, as on the spooler it replaces
}

}  // namespace

std::string strip_uri_credentials(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = uri.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = uri.size();
  // Searching backward from the end of the authority ignores any '@' in the path, and the at <
  // authority check below rejects one found before the authority.
  const std::size_t at = uri.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(uri);
  std::string out(uri.substr(0, authority));
  out += uri.substr(at + 1);
  return out;
}

// A record with no name yields nullopt and is skipped. The connection becomes Usb when the
// stripped device URI starts with USB, LPT or COM in any letter case, and is Spooler otherwise.
std::optional<PrinterInfo> printer_from_info2(const SpoolerRecord& record) {
  if (!record.name || record.name->empty()) return std::nullopt;
  PrinterInfo info;
  info.system_name = *record.name;
  std::optional<std::string> port;
  if (record.device_uri && !record.device_uri->empty()) {
    port = strip_uri_credentials(*record.device_uri);
  }
  info.address = port;
  if (record.make_and_model && !record.make_and_model->empty()) {
    info.driver = record.make_and_model;
  }
  info.state = state_of(record);
  info.connection = PrinterConnection::Spooler;
  if (port && (starts_with_upper(*port, "USB") || starts_with_upper(*port, "LPT") ||
               starts_with_upper(*port, "COM"))) {
    info.connection = PrinterConnection::Usb;
  }
  const auto opt_view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  info.kind = domain::is_label_printer(info.system_name, opt_view(info.driver), opt_view(port))
                  ? PrinterKind::Zpl
                  : PrinterKind::Pdf;
  info.is_default = record.is_default;
  return info;
}

std::expected<std::vector<PrinterInfo>, std::string> enum_printers_level2(
    std::chrono::milliseconds timeout) {
  // The same timeout is passed for both fields of the connect options.
  const cups::Connection conn = cups::connect({timeout, timeout});
  if (!conn.http) {
    return std::unexpected("CUPS-Get-Printers: " +
                           domain::IoError::from_errno(conn.error).to_string());
  }
  http_t* http = conn.http.get();

  // The default first: a listing that cannot name it still lists the printers.
  std::optional<std::string> default_name;
  {
    // A failed default lookup only leaves default_name empty, so no printer is flagged as default
    // but the listing still proceeds.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    static const char* const kDefaultAttrs[] = {"printer-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                  kDefaultAttrs);
    IppPtr response(cupsDoRequest(http, request, "/"));
    // Any status up to IPP_STATUS_OK_CONFLICTING is a success code in IPP, so partial successes
    // still count.
    if (response && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
      if (ipp_attribute_t* attr = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
        default_name = non_empty(ippGetString(attr, 0, nullptr));
      }
    }
  }

  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttrs[] = {"printer-name",           "device-uri",
                                       "printer-make-and-model", "printer-state",
                                       "printer-state-reasons",  "printer-is-accepting-jobs"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  IppPtr response(cupsDoRequest(http, request, "/"));
  const ipp_status_t status = cupsLastError();
  // A not-found status means the spooler has no printers, so it is reported as an empty list
  // rather than as an error.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterInfo>{};
  if (!response || status > IPP_STATUS_OK_CONFLICTING) {
    // A nonzero transport error is reported as an errno message; otherwise the IPP status text
    // from cupsLastErrorString explains the failure.
    const int err = httpError(http);
    return std::unexpected("CUPS-Get-Printers: " +
                           (err != 0 ? domain::IoError::from_errno(err).to_string()
                                     : std::string(cupsLastErrorString())));
  }

  std::vector<PrinterInfo> out;
  SpoolerRecord record;
  bool in_printer = false;
  // Emits the record only if at least one printer-group attribute was seen, then resets it for the
  // next group. It runs at each group separator and once after the loop, so the last group is not
  // lost.
  const auto flush = [&] {
    if (in_printer) {
      record.is_default = record.name && default_name && *record.name == *default_name;
      if (auto info = printer_from_info2(record)) out.push_back(std::move(*info));
    }
    record = SpoolerRecord{};
    in_printer = false;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
       attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (name == nullptr) {  // group separator
      flush();
      continue;
    }
    // Attributes of other groups, such as the operation group, are skipped and do not start a
    // record.
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
    in_printer = true;
    const std::string_view n = name;
    if (n == "printer-name") {
      record.name = non_empty(ippGetString(attr, 0, nullptr));
    } else if (n == "device-uri") {
      record.device_uri = non_empty(ippGetString(attr, 0, nullptr));
    } else if (n == "printer-make-and-model") {
      record.make_and_model = non_empty(ippGetString(attr, 0, nullptr));
    } else if (n == "printer-state") {
      record.state = ippGetInteger(attr, 0);
    } else if (n == "printer-state-reasons") {
      // printer-state-reasons is multi-valued, so every value is collected; null strings are
      // skipped.
      for (int i = 0; i < ippGetCount(attr); ++i) {
        if (const char* reason = ippGetString(attr, i, nullptr)) {
          record.state_reasons.emplace_back(reason);
        }
      }
    } else if (n == "printer-is-accepting-jobs") {
      record.accepting_jobs = ippGetBoolean(attr, 0) != 0;
    }
  }
  flush();
  return out;
}

// A failed listing is logged and degrades to an empty list, so callers still get the configured
// network printers.
std::vector<PrinterInfo> enum_spooler_printers(std::chrono::milliseconds timeout) {
  auto listed = enum_printers_level2(timeout);
  if (!listed) {
    ovra::log::warn(kTarget, "falha ao enumerar impressoras do spooler",
                    {{"error", listed.error()}});
    return {};
  }
  return std::move(*listed);
}

void remove_printer_named(std::vector<PrinterInfo>& list, std::string_view name) {
  std::erase_if(list, [&](const PrinterInfo& p) { return p.system_name == name; });
}

std::vector<PrinterInfo> merge_printers(std::vector<PrinterInfo> list,
                                        const domain::Config& config) {
  for (const domain::NetworkPrinterConfig& entry : config.printers.network) {
    const std::string& k = entry.kind;
    const bool pdf = k.size() == 3 && (k[0] == 'p' || k[0] == 'P') &&
                     (k[1] == 'd' || k[1] == 'D') && (k[2] == 'f' || k[2] == 'F');
    remove_printer_named(list, entry.name);
    PrinterInfo info;
    info.system_name = entry.name;
    info.kind = pdf ? PrinterKind::Pdf : PrinterKind::Zpl;
    info.connection = PrinterConnection::Network;
    info.address = entry.host + ":" + std::to_string(entry.port);
    info.state = PrinterState::Idle;
    info.is_default = false;
    list.push_back(std::move(info));
  }
  // Because the sort is stable, printers with equal names keep their relative order.
  std::stable_sort(list.begin(), list.end(), [](const PrinterInfo& a, const PrinterInfo& b) {
    return a.system_name < b.system_name;  // std::string compares as unsigned bytes
  });
  return list;
}

std::vector<PrinterInfo> list_printers(const domain::Config& config) {
  // Uses the default timeout of enum_spooler_printers, whereas SpoolerPrinters::list passes the
  // timeout stored at construction.
  return merge_printers(enum_spooler_printers(), config);
}

SpoolerPrinters::SpoolerPrinters(domain::Config config, std::chrono::milliseconds timeout)
    : config_(std::move(config)), timeout_(timeout) {}

std::vector<PrinterInfo> SpoolerPrinters::list() {
  return merge_printers(enum_spooler_printers(timeout_), config_);
}

}  // namespace ovra::infrastructure::printer
