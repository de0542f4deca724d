#pragma once

// One test page on a printer named by the user; shared by the control socket's printers.test
// and the command line's `test`.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/domain/config.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::presentation {

// What a test page needs of the station; the defaults are the real listing, outputs and clock.
struct TestPagePorts {
  std::function<std::vector<domain::PrinterInfo>(const domain::Config&)> list_printers;
  std::function<std::expected<std::unique_ptr<application::PrintSink>, domain::PrintError>(
      const domain::PrinterInfo&, domain::JobFormat, const domain::Config&)>
      output_for;
  std::function<std::string()> now_rfc3339;
};

// Equal when the bytes are, with only the ASCII letters compared without regard to case.
bool ascii_case_equal(std::string_view a, std::string_view b);

// Lists the printers and prints one copy on the blocking pool, finding the printer and building
// the ZPL label or the PDF page in between. The printer's system name as listed and the format
// used, or the error text.
boost::asio::awaitable<std::expected<std::pair<std::string, domain::JobFormat>, std::string>>
print_test_page(domain::Config config, std::string name, std::optional<domain::JobFormat> format,
                TestPagePorts ports);

}  // namespace ovra::presentation
