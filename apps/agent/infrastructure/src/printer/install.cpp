#include "ovra/infrastructure/printer/install.hpp"

#include <vector>

#include "printer/text_util.hpp"

namespace ovra::infrastructure::printer {
namespace {

bool is_dotted_ipv4(std::string_view address) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < address.size() && address[i] >= '0' && address[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(address[i] - '0');
      ++i;
      if (i - start > 3) return false;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && address[start] == '0') return false;
    ++parts;
    if (i == address.size()) break;
    if (address[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> validate_printer_name(std::string_view name, std::string_view address,
                                                 std::uint16_t port) {
  const std::string trimmed = text::trim(name);
  const std::vector<char32_t> chars = text::decode_lossy(trimmed);
  if (chars.empty() || chars.size() > 100) {
    return "nome da impressora precisa ter de 1 a 100 caracteres";
  }
  for (char32_t c : chars) {
    const bool control = c <= 31 || (c >= 127 && c <= 159);
    const bool forbidden =
        c == U'\\' || c == U',' || c == U'!' || c == U'*' || c == U'?' || c == U'[' || c == U']';
    if (control || forbidden) {
      return "nome da impressora não pode ter \\ , ! * ? [ ] nem caracteres de controle";
    }
  }
  if (!is_dotted_ipv4(address)) return "endereço inválido: " + std::string(address);
  if (port == 0) return "porta inválida";
  return std::nullopt;
}

std::optional<std::string> powershell_error_text(std::string_view stderr_text) {
  std::size_t pos = 0;
  while (pos <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', pos);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string line = text::trim(stderr_text.substr(pos, end - pos));
    if (!line.empty()) {
      static constexpr std::string_view kPrefix = "Exception: ";
      std::string_view rest = line;
      while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
      return std::string(rest);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace ovra::infrastructure::printer
