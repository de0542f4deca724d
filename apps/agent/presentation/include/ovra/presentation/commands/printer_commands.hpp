#pragma once

// `printers` and `test`.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/job.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/presentation/ipc/test_page.hpp"

namespace ovra::presentation {

// The printers table: a header and one row per printer, or "Nenhuma impressora encontrada."
std::string printers_table(const std::vector<domain::PrinterInfo>& printers);
void print_printers_table(const std::vector<domain::PrinterInfo>& printers, std::ostream& out);

// Prints one test page and writes "Página de teste (…) enviada para ….".
boost::asio::awaitable<std::expected<void, std::string>> test_page_command(
    domain::Config config, std::string name, std::optional<domain::JobFormat> format,
    TestPagePorts ports, std::ostream& out);

}  // namespace ovra::presentation
