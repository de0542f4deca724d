/*
 * Formats printers as a fixed-width table and runs the test-page command, which reports the format
 * sent and the printer it went to. printers_table builds the whole text as a string so other
 * output, such as the doctor report, can embed it. print_printers_table and test_page_command
 * write to the given stream and flush.
 */
#include "ovra/presentation/commands/printer_commands.hpp"

#include <fmt/format.h>

namespace ovra::presentation {

using domain::PrinterInfo;

std::string printers_table(const std::vector<PrinterInfo>& printers) {
  if (printers.empty()) return "Nenhuma impressora encontrada.\n";
  std::string table = fmt::format("{:<36} {:<5} {:<8} {:<9} ENDERECO/DRIVER\n", "NOME", "TIPO",
                                  "CONEXAO", "ESTADO");
  for (const PrinterInfo& p : printers) {
    std::string where;
    // The last column joins address and driver with a middle dot when both exist. Otherwise it
    // takes whichever one exists, and it stays empty when neither does.
    if (p.address && p.driver) {
      where = *p.address + " · " + *p.driver;
    } else if (p.address) {
      where = *p.address;
    } else if (p.driver) {
      where = *p.driver;
    }
    // Columns are padded to 36, 5, 8 and 9 characters. A longer value is not cut; it pushes the
    // rest of its row to the right. The default printer gets a trailing " *".
    table += fmt::format("{:<36} {:<5} {:<8} {:<9} {}{}\n", p.system_name,
                         domain::printer_kind_wire(p.kind),
                         domain::printer_connection_wire(p.connection),
                         domain::printer_state_wire(p.state), where, p.is_default ? " *" : "");
  }
  return table;
}

void print_printers_table(const std::vector<PrinterInfo>& printers, std::ostream& out) {
  out << printers_table(printers) << std::flush;
}

boost::asio::awaitable<std::expected<void, std::string>> test_page_command(
    domain::Config config, std::string name, std::optional<domain::JobFormat> format,
    TestPagePorts ports, std::ostream& out) {
  auto op = print_test_page(std::move(config), std::move(name), format, std::move(ports));
  auto printed = co_await std::move(op);
  // The error from print_test_page is passed on unchanged and nothing is printed.
  if (!printed) co_return std::unexpected(printed.error());
  out << fmt::format("Página de teste ({}) enviada para {}.\n",
                     domain::job_format_display(printed->second), printed->first)
      << std::flush;
  co_return std::expected<void, std::string>{};
}

}  // namespace ovra::presentation
