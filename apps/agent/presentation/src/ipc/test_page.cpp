/*
 * Prints a test page on one named printer and returns that printer's system name and the job
 * format used. It lists the printers off the io thread, matches the name ignoring ASCII case, and
 * picks the format. It then renders a PDF or ZPL page stamped with the station name and the
 * current time, and obtains an output sink. The page goes to that sink off the io thread. Every
 * failure along the way ends the coroutine with its error as text.
 */
#include "ovra/presentation/ipc/test_page.hpp"

#include <fmt/format.h>

#include <span>

#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/printer/test_page.hpp"
#include "ovra/runtime/blocking.hpp"

namespace ovra::presentation {

using domain::JobFormat;
using domain::PrinterInfo;
using domain::PrintError;

// Only A–Z are folded to lowercase, so other bytes, including UTF-8 sequences, must match exactly;
// for example "Zebra" equals "zEBRA", but strings of different lengths never match.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<std::pair<std::string, JobFormat>, std::string>>
print_test_page(domain::Config config, std::string name, std::optional<JobFormat> format,
                TestPagePorts ports) {
  // The listing waits on the spooler, which may be slow or never answer: off the io thread.
  std::vector<PrinterInfo> printers;
  try {
    auto listing =
        runtime::run_blocking([list = ports.list_printers, config] { return list(config); });
    // Any std::exception reaching this await becomes the error text instead of escaping the
    // coroutine.
    printers = co_await std::move(listing);
  } catch (const std::exception& e) {
    co_return std::unexpected(domain::exception_text(e));
  }
  const PrinterInfo* found = nullptr;
  // The first match wins, so if two printers differ only in letter case, the earlier one in the
  // listing is used.
  for (const PrinterInfo& printer : printers) {
    if (ascii_case_equal(printer.system_name, name)) {
      found = &printer;
      break;
    }
  }
  if (found == nullptr) {
    co_return std::unexpected(
        fmt::format("impressora '{}' não encontrada; rode `ovra-agent printers`", name));
  }
  // An explicit format always wins; otherwise a Pdf printer gets Pdf and every other kind gets
  // Zpl.
  const JobFormat used =
      format.value_or(found->kind == domain::PrinterKind::Pdf ? JobFormat::Pdf : JobFormat::Zpl);
  const std::string when = ports.now_rfc3339();
  std::string page =
      used == JobFormat::Pdf
          ? infrastructure::printer::test_page_pdf(found->system_name, config.station_name, when)
          : infrastructure::printer::test_page_zpl(found->system_name, config.station_name, when);
  // `found` points into `printers`, a frame local, so it stays valid across the later awaits.
  auto output = ports.output_for(*found, used, config);
  if (!output) co_return std::unexpected(output.error().to_string());

  std::expected<void, PrintError> printed;
  try {
    // The sink and the page are moved into the task so they live as long as the blocking print;
    // the page's bytes are sent with a count of 1.
    auto op = runtime::run_blocking([sink = std::move(*output), page = std::move(page)]() mutable {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.data());
      return sink->print(std::span<const std::uint8_t>(bytes, page.size()), 1);
    });
    printed = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(domain::exception_text(e));
  }
  if (!printed) co_return std::unexpected(printed.error().to_string());
  co_return std::make_pair(found->system_name, used);
}

}  // namespace ovra::presentation
