/*
 * Builds two small test pages that name a printer, a station and a time: a one-page PDF written by
 * hand and a ZPL label. Each text field first goes through a filter for its format, so a name
 * cannot close a string or start a command in the output.
 */
#include "ovra/infrastructure/printer/test_page.hpp"

#include <array>
#include <cstdio>

#include "printer/text_util.hpp"

namespace ovra::infrastructure::printer {

// Keeps only printable ASCII and drops any other letter instead of converting it, so "Estação"
// becomes "Estao". It puts a backslash before the three characters that end or escape a PDF
// string, so "Sala (2)" becomes "Sala \(2\)".
std::string pdf_escape(std::string_view text) {
  std::string out;
  for (char32_t c : text::decode_lossy(text)) {
    if (c < 0x20 || c > 0x7E) continue;
    if (c == U'(' || c == U')' || c == U'\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

std::string test_page_pdf(std::string_view printer, std::string_view station,
                          std::string_view when) {
  const std::string content =
      "BT /F1 24 Tf 72 720 Td (Ovra) Tj 0 -40 Td /F1 14 Tf (Impressora: " + pdf_escape(printer) +
      ") Tj 0 -24 Td (Estacao: " + pdf_escape(station) + ") Tj 0 -24 Td (" + pdf_escape(when) +
      ") Tj ET";
  const std::array<std::string, 5> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << "
      "/Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  // The cross-reference table needs the exact byte offset of each object. The header alone is 9
  // bytes, so object 1 starts at offset 9.
  std::array<std::size_t, 5> offsets{};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets[i] = out.size();
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // There are six entries: object 0, which heads the free list, and the five objects. Each entry
  // line is exactly 20 bytes, including its ten-digit offset.
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string zpl_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Drops the two ZPL command prefixes and line breaks instead of escaping them, so "A^B" prints
    // as "AB".
    if (c == '^' || c == '~' || c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

std::string test_page_zpl(std::string_view printer, std::string_view station,
                          std::string_view when) {
  return "^XA^CI28^PW600^LL400^FO40,40^A0N,48,48^FDOvra^FS^FO40,100^A0N,30,30^FDImpressora: " +
         zpl_escape(printer) + "^FS^FO40,140^A0N,30,30^FDEstacao: " + zpl_escape(station) +
         "^FS^FO40,180^A0N,24,24^FD" + std::string(when) +
         "^FS^FO40,230^BY2,3,80^BCN,80,Y,N,N^FDOVRA^FS^XZ";
}

}  // namespace ovra::infrastructure::printer
