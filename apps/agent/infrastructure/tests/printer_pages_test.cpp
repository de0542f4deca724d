/*
 * Pins the exact PDF and ZPL test pages for fixed inputs, checks that the PDF's stream length and
 * cross-reference offsets stay correct whatever the names, and confirms poppler's tools can read
 * the page. It also walks validate_printer_name and powershell_error_text through their cases. An
 * expected value of nullopt means the name is accepted or no error text is found.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ovra/infrastructure/printer/install.hpp"
#include "ovra/infrastructure/printer/test_page.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

// One fixed timestamp keeps every page byte-for-byte reproducible.
constexpr const char* kWhen = "2026-01-02T03:04:05Z";

TEST(TestPagePdf, ExactBytesForFixedInputs) {
  const std::string expected =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n"
      "4 0 obj\n<< /Length 151 >>\nstream\n"
      "BT /F1 24 Tf 72 720 Td (Ovra) Tj 0 -40 Td /F1 14 Tf (Impressora: Caixa \\(1\\)) Tj 0 -24 "
      "Td (Estacao: Estao Sul) Tj 0 -24 Td (2026-01-02T03:04:05Z) Tj ET\n"
      "endstream\nendobj\n"
      "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
      "xref\n0 6\n0000000000 65535 f \n"
      "0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n"
      "0000000241 00000 n \n0000000443 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n513\n%%EOF\n";
  // The non-ASCII bytes of "Estação" are dropped, which gives "Estao", while "(1)" is escaped as
  // \( and \).
  EXPECT_EQ(test_page_pdf("Caixa (1)", "Estação Sul", kWhen), expected);
}

TEST(TestPagePdf, StaysWellFormedWhateverTheNames) {
  // Each name stresses a different case: empty, the three PDF string specials, control bytes,
  // multi-byte UTF-8, and 300 parentheses. Escaping those parentheses doubles their bytes and
  // shifts every later offset.
  const std::string names[] = {"", "a\\b)c(", "\x01\ttab\n", "日本語 ÿ", std::string(300, ')')};
  for (const std::string& name : names) {
    const std::string pdf = test_page_pdf(name, name, kWhen);
    // The stream length matches the bytes between "stream\n" and "\nendstream".
    const auto start = pdf.find("stream\n") + 7;
    const auto end = pdf.find("\nendstream");
    // Adding 8 skips "/Length ", and stoul stops at the space before ">>".
    const auto len_at = pdf.find("/Length ") + 8;
    EXPECT_EQ(std::stoul(pdf.substr(len_at)), end - start) << name;
    // Every cross-reference entry points at the first digit of its object's number.
    const auto xref = pdf.find("xref\n0 6\n") + 9 + 20;
    for (int i = 0; i < 5; ++i) {
      const auto offset = std::stoul(pdf.substr(xref + static_cast<std::size_t>(i) * 20, 10));
      EXPECT_EQ(pdf.substr(offset, 8), std::to_string(i + 1) + " 0 obj\n") << name;
    }
    // With only newline and printable ASCII left, a byte offset equals a character offset, so the
    // xref check above holds.
    for (char c : pdf) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << name;
  }
  // pdf_escape backslash-escapes the parentheses and the backslash. It drops DEL, control bytes
  // and every byte of "é", and keeps "~" and the space.
  EXPECT_EQ(pdf_escape("a(b)\\c\x7f\x1fé~ "), "a\\(b\\)\\\\c~ ");
}

TEST(TestPagePdf, OpensInPopplerWithTheExpectedText) {
  testing::TempDir dir;
  const auto file = dir.path() / "page.pdf";
  // Binary mode keeps the bytes as written, so the xref offsets still point at their objects.
  std::ofstream(file, std::ios::binary) << test_page_pdf("Caixa (1)", "Estação Sul", kWhen);
  ASSERT_TRUE(testing::run_tool("pdfinfo", {file.string()}).has_value());
  const auto text = dir.path() / "page.txt";
  auto converted = testing::run_tool("pdftotext", {file.string(), text.string()});
  ASSERT_TRUE(converted.has_value()) << converted.error();
  std::ifstream in(text);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The station prints as "Estao Sul" because pdf_escape dropped its non-ASCII bytes.
  for (const char* expected : {"Ovra", "Impressora: Caixa (1)", "Estacao: Estao Sul", kWhen}) {
    EXPECT_NE(got.find(expected), std::string::npos) << expected << " in " << got;
  }
}

TEST(TestPageZpl, ExactLabelAndEscaping) {
  // Unlike the PDF, the ZPL label keeps "Estação Sul" intact, since ^CI28 selects UTF-8.
  EXPECT_EQ(test_page_zpl("Caixa (1)", "Estação Sul", kWhen),
            "^XA^CI28^PW600^LL400^FO40,40^A0N,48,48^FDOvra^FS^FO40,100^A0N,30,30^FDImpressora: "
            "Caixa (1)^FS^FO40,140^A0N,30,30^FDEstacao: Estação Sul^FS^FO40,180^A0N,24,24^FD"
            "2026-01-02T03:04:05Z^FS^FO40,230^BY2,3,80^BCN,80,Y,N,N^FDOVRA^FS^XZ");
  // zpl_escape removes ^, ~, CR and LF, so a name cannot end the label or inject commands.
  // Non-ASCII text passes through.
  EXPECT_EQ(zpl_escape("^XZ~JR\r\nok é"), "XZJRok é");
  // Empty names still produce both fields, with nothing after the label.
  const std::string empty = test_page_zpl("", "", kWhen);
  EXPECT_NE(empty.find("^FDImpressora: ^FS"), std::string::npos);
  EXPECT_NE(empty.find("^FDEstacao: ^FS"), std::string::npos);
}

TEST(ValidatePrinterName, RulesInOrder) {
  const std::string rule1 = "nome da impressora precisa ter de 1 a 100 caracteres";
  const std::string rule2 =
      "nome da impressora não pode ter \\ , ! * ? [ ] nem caracteres de controle";
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "é";
  struct Case {
    std::string name, address;
    std::uint16_t port;
    std::optional<std::string> expected;
  };
  // The name is trimmed, including tabs, before its length is checked, and the length counts
  // characters, not bytes. A 101-character name fails on its length before the bad address is
  // checked. A tab or U+0085 inside the name breaks the second rule. An address must be a dotted
  // quad without leading zeros, a host name, a port or spaces, and is quoted untrimmed. Port 0 is
  // rejected.
  const Case cases[] = {
      {"Zebra", "192.168.1.10", 9100, std::nullopt},
      {"   ", "192.168.1.10", 9100, rule1},
      {"  " + std::string(100, 'a') + "  ", "192.168.1.10", 9100, std::nullopt},
      {two_byte_100, "192.168.1.10", 9100, std::nullopt},
      {std::string(101, 'a'), "bad", 9100, rule1},
      {"a[b", "192.168.1.10", 9100, rule2},
      {"a\tb", "192.168.1.10", 9100, rule2},
      {"\tab\t", "192.168.1.10", 9100, std::nullopt},
      {"a\xc2\x85"
       "b",
       "192.168.1.10", 9100, rule2},
      {"Caixa / 1: \"A\"", "0.0.0.0", 515, std::nullopt},
      {"ok", "192.168.001.10", 9100, "endereço inválido: 192.168.001.10"},
      {"ok", "192.168.1", 9100, "endereço inválido: 192.168.1"},
      {"ok", "192.168.1.256", 9100, "endereço inválido: 192.168.1.256"},
      {"ok", "printer.local", 9100, "endereço inválido: printer.local"},
      {"ok", "192.168.1.10:9100", 9100, "endereço inválido: 192.168.1.10:9100"},
      {"ok", " 192.168.1.10", 9100, "endereço inválido:  192.168.1.10"},
      {"ok", "192.168.1.10", 0, "porta inválida"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_printer_name(c.name, c.address, c.port), c.expected) << c.name;
  }
}

TEST(PowershellErrorText, FirstNonBlankLineWithoutPrefixes) {
  // Only leading "Exception: " prefixes come off, and each takes exactly one space with it. The
  // line is trimmed first and is not trimmed again afterwards, which is why " dois espaços" keeps
  // its space.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \r\n\t\n  \n", std::nullopt},
      {"Exception: Exception: falhou\r\nmais", "falhou"},
      {"Add-Printer: Exception: x", "Add-Printer: Exception: x"},
      {"Exception:  dois espaços", " dois espaços"},
      {"\n \n   mensagem aqui   \nsegunda\n", "mensagem aqui"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(powershell_error_text(input), expected);
}

}  // namespace
}  // namespace ovra::infrastructure::printer
