/*
 * Checks the printer commands' text output and the test-page command against fake and real print
 * outputs. printers_table turns a list of PrinterInfo into a fixed-width table. test_page_command
 * finds a printer by name through the list port, chooses a format, asks output_for for an output
 * and reports one line or an error text. Fixture supplies those ports: listed printers, a
 * FakePrintOutputs that records every send, and a fixed clock. detail::block_on runs the command
 * to completion on the test thread.
 */
#include "ovra/presentation/commands/printer_commands.hpp"

#include <sstream>

#include "block_on.hpp"
#include "fake_printing.hpp"
#include "gtest/gtest.h"
#include "ovra/infrastructure/printer/outputs.hpp"

namespace ovra::presentation {
namespace {

using application::testing::FakePrintOutputs;
using domain::JobFormat;
using domain::PrinterConnection;
using domain::PrinterInfo;
using domain::PrinterKind;
using domain::PrinterState;

// Builds a PrinterInfo in aggregate field order, always Idle; tests that need another state set it
// afterwards.
PrinterInfo printer(std::string name, PrinterKind kind, PrinterConnection connection,
                    std::optional<std::string> address = std::nullopt,
                    std::optional<std::string> driver = std::nullopt, bool is_default = false) {
  return PrinterInfo{
      std::move(name),    kind,      connection, std::move(address), std::move(driver),
      PrinterState::Idle, is_default};
}

TEST(PrintersTable, EmptyListIsOneLine) {
  EXPECT_EQ(printers_table({}), "Nenhuma impressora encontrada.\n");
}

// The name column is 36 wide: "NOME" plus 32 spaces, or "Zebra" plus 31. A 40-character name is
// not cut; it runs straight into the single separating space. Address and driver are joined by " ·
// ". The default printer, which has neither, shows a "*" in the last column.
TEST(PrintersTable, ColumnsAddressAndDriverAndTheDefaultMark) {
  const std::string long_name(40, 'L');
  PrinterInfo offline = printer("Zebra", PrinterKind::Zpl, PrinterConnection::Network,
                                "192.0.2.5:9100", "ZDesigner", false);
  offline.state = PrinterState::Offline;
  const std::string table = printers_table({
      offline,
      printer("Laser", PrinterKind::Pdf, PrinterConnection::Spooler, std::nullopt, std::nullopt,
              true),
      printer(long_name, PrinterKind::Pdf, PrinterConnection::Usb, std::nullopt, "HP"),
  });
  EXPECT_EQ(table, "NOME" + std::string(32, ' ') + " TIPO  CONEXAO  ESTADO    ENDERECO/DRIVER\n" +
                       "Zebra" + std::string(31, ' ') +
                       " zpl   network  offline   192.0.2.5:9100 · ZDesigner\n" + "Laser" +
                       std::string(31, ' ') + " pdf   spooler  idle       *\n" + long_name +
                       " pdf   usb      idle      HP\n");
}

// Each test fills `listed` before calling test(); ports() captures this Fixture, so the ports see
// later changes to listed and to outputs' script.
struct Fixture {
  FakePrintOutputs outputs;
  std::vector<PrinterInfo> listed;
  TestPagePorts ports() {
    return TestPagePorts{
        .list_printers = [this](const domain::Config&) { return listed; },
        .output_for = [this](const PrinterInfo& p, JobFormat f,
                             const domain::Config&) { return outputs.output_for(p, f, ""); },
        .now_rfc3339 = [] { return std::string("2026-12-16T10:00:00Z"); },
    };
  }
  // The command's coroutine runs to completion under block_on. The config names the station
  // "Balcão", and every call writes to the same caller-owned stream.
  std::expected<void, std::string> test(std::string name, std::optional<JobFormat> format,
                                        std::ostringstream& out) {
    domain::Config config;
    config.station_name = "Balcão";
    return detail::block_on([&] { return test_page_command(config, name, format, ports(), out); });
  }
};

// "ZEBRA-EXPEDIÇÃO" fails because Ç and Ã are not ASCII and so must match exactly.
// "ZEBRA-expedição" matches both listed entries, and the first one listed, the ZPL printer, wins.
// The failed lookup sends nothing, so only one call is recorded.
TEST(TestPage, FindsThePrinterIgnoringAsciiCaseAndNamesItAsListed) {
  Fixture f;
  f.listed = {printer("Zebra-Expedição", PrinterKind::Zpl, PrinterConnection::Network, "h:9100"),
              printer("zebra-expedição", PrinterKind::Pdf, PrinterConnection::Spooler)};
  std::ostringstream out;
  EXPECT_FALSE(f.test("ZEBRA-EXPEDIÇÃO", std::nullopt, out));
  ASSERT_TRUE(f.test("ZEBRA-expedição", std::nullopt, out));
  EXPECT_EQ(out.str(), "Página de teste (Zpl) enviada para Zebra-Expedição.\n");
  const auto calls = f.outputs.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].printer, "Zebra-Expedição");
  EXPECT_EQ(calls[0].copies, 1u);
  const std::string label(calls[0].data.begin(), calls[0].data.end());
  // A ZPL printer gets a ZPL test label.
  EXPECT_TRUE(label.starts_with("^XA")) << label;
}

// With no format asked, the printer's kind decides (Pdf for the laser); an asked format overrides
// it, as Raw does for the ZPL printer.
TEST(TestPage, FormatFollowsTheKindUnlessAskedAndErrorsAreTexts) {
  Fixture f;
  f.listed = {printer("Laser", PrinterKind::Pdf, PrinterConnection::Spooler),
              printer("Zebra", PrinterKind::Zpl, PrinterConnection::Network, "h:9100")};
  std::ostringstream out;
  ASSERT_TRUE(f.test("laser", std::nullopt, out));
  ASSERT_TRUE(f.test("zebra", JobFormat::Raw, out));
  EXPECT_EQ(out.str(),
            "Página de teste (Pdf) enviada para Laser.\n"
            "Página de teste (Raw) enviada para Zebra.\n");
  const auto calls = f.outputs.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first send, to the Pdf printer, carries a PDF document.
  EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.begin() + 5), "%PDF-");

  out.str("");
  // The name is not trimmed, so a leading space finds no printer and the error quotes the name as
  // typed.
  auto missing = f.test(" Laser", std::nullopt, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "impressora ' Laser' não encontrada; rode `ovra-agent printers`");
  // Pdf on a network printer fails inside output_for and comes back as "code: message" text.
  auto pdf_on_network = f.test("Zebra", JobFormat::Pdf, out);
  ASSERT_FALSE(pdf_on_network);
  EXPECT_TRUE(pdf_on_network.error().starts_with("unsupported_format: ")) << pdf_on_network.error();
  // The scripted output failure surfaces as its error code's text, a colon and its message.
  f.outputs.script(
      std::unexpected(domain::PrintError{domain::ErrorCode::PrinterOffline, "sem resposta"}));
  auto failed = f.test("Zebra", std::nullopt, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "printer_offline: sem resposta");
  // Failed commands write nothing to the stream.
  EXPECT_EQ(out.str(), "");
}

// Swaps in the real output_for_config so the refusal of PDF on a network printer is checked
// outside the fake as well.
TEST(TestPage, RealOutputsRefuseAPdfForANetworkPrinter) {
  Fixture f;
  f.listed = {printer("Zebra", PrinterKind::Zpl, PrinterConnection::Network, "127.0.0.1:1")};
  TestPagePorts ports = f.ports();
  ports.output_for = [](const PrinterInfo& p, JobFormat format, const domain::Config& c) {
    return infrastructure::printer::output_for_config(
        p, format, c, std::make_shared<infrastructure::printer::SpoolerAttempts>());
  };
  std::ostringstream out;
  auto result = detail::block_on(
      [&] { return test_page_command(domain::Config{}, "Zebra", JobFormat::Pdf, ports, out); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("unsupported_format: ")) << result.error();
}

// Only ASCII letters fold; accented letters must match exactly, and lengths must be equal, so a
// trailing space makes names differ.
TEST(TestPage, AsciiCaseRule) {
  EXPECT_TRUE(ascii_case_equal("Zebra ZT230", "zEBRA zt230"));
  EXPECT_FALSE(ascii_case_equal("Ação", "AÇÃO"));
  EXPECT_FALSE(ascii_case_equal("Zebra", "Zebr"));
  EXPECT_FALSE(ascii_case_equal("Zebra", "Zebra "));
}

}  // namespace
}  // namespace ovra::presentation
