#include <cups/cups.h>

#include <cerrno>
#include <memory>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"

namespace ovra::infrastructure::printer {

using domain::ErrorCode;
using domain::PrintError;

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr double kIoTimeoutSecs = 30.0;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

int give_up(http_t*, void*) { return 0; }

// The text of the last failure on the connection: the socket's error when there is one.
std::string last_error_text(http_t* http) {
  const int err = http != nullptr ? httpError(http) : 0;
  if (err != 0) return domain::IoError::from_errno(err).to_string();
  return cupsLastErrorString();
}

// A job whose document was broken off must not wait in the queue for data that never comes.
void cancel_job(const std::string& printer, int job_id) {
  cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job_id, 0);
}

}  // namespace

SpoolerSink::SpoolerSink(std::string system_name) : system_name_(std::move(system_name)) {}

std::string SpoolerSink::name() const { return system_name_; }

std::expected<void, PrintError> SpoolerSink::print(std::span<const std::uint8_t> data,
                                                   std::uint32_t copies) {
  if (data.empty()) return std::unexpected(PrintError{ErrorCode::BadContent, "conteúdo vazio"});

  const auto offline = [&](const std::string& why) {
    return std::unexpected(
        PrintError{ErrorCode::PrinterOffline, "cupsCreateJob(" + system_name_ + "): " + why});
  };
  errno = 0;
  HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                            kConnectTimeoutMs, nullptr));
  if (!http) {
    const int err = errno != 0 ? errno : ECONNREFUSED;
    return offline(domain::IoError::from_errno(err).to_string());
  }
  httpSetTimeout(http.get(), kIoTimeoutSecs, give_up, nullptr);

  const int job_id = cupsCreateJob(http.get(), system_name_.c_str(), "Ovra", 0, nullptr);
  if (job_id <= 0) return offline(cupsLastErrorString());

  const auto fail = [&](std::string message) {
    http.reset();
    cancel_job(system_name_, job_id);
    return std::unexpected(PrintError{ErrorCode::SpoolerError, std::move(message)});
  };

  if (cupsStartDocument(http.get(), system_name_.c_str(), job_id, "Ovra", CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    return fail("cupsStartDocument: " + last_error_text(http.get()));
  }
  const std::uint32_t count = copies == 0 ? 1 : copies;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* bytes = reinterpret_cast<const char*>(data.data());
    if (cupsWriteRequestData(http.get(), bytes, data.size()) != HTTP_STATUS_CONTINUE) {
      return fail("cupsWriteRequestData: " + last_error_text(http.get()));
    }
  }
  // CUPS takes the job only here; until then nothing has been accepted.
  if (cupsFinishDocument(http.get(), system_name_.c_str()) > IPP_STATUS_OK_CONFLICTING) {
    return fail("cupsFinishDocument: " + std::string(cupsLastErrorString()));
  }
  return {};
}

}  // namespace ovra::infrastructure::printer
