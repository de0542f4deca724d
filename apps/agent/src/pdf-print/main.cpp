// ovra-pdf-print: prints one PDF file on a CUPS queue and exits. It takes exactly the command line
// the agent builds for its PDF program:
//   ovra-pdf-print -print-to PRINTER -print-settings Nx -silent -exit-when-done FILE
// Exit status 0 means the spooler accepted the job.
#include <cups/cups.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

int usage() {
  std::fputs(
      "uso: ovra-pdf-print -print-to IMPRESSORA -print-settings Nx -silent -exit-when-done "
      "ARQUIVO\n",
      stderr);
  return kUsage;
}

// "3x" -> 3; copies are at least 1.
bool parse_copies(std::string_view text, unsigned& copies) {
  if (text.size() < 2 || text.back() != 'x') return false;
  text.remove_suffix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), copies);
  return ec == std::errc() && end == text.data() + text.size() && copies >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return usage();
  const std::string_view a1 = argv[1], a3 = argv[3], a5 = argv[5], a6 = argv[6];
  if (a1 != "-print-to" || a3 != "-print-settings" || a5 != "-silent" || a6 != "-exit-when-done") {
    return usage();
  }
  const char* printer = argv[2];
  const char* file = argv[7];
  unsigned copies = 0;
  if (*printer == '\0' || *file == '\0' || !parse_copies(argv[4], copies)) return usage();

  cups_option_t* options = nullptr;
  int num_options = 0;
  num_options = cupsAddOption("document-format", CUPS_FORMAT_PDF, num_options, &options);
  num_options = cupsAddOption("copies", std::to_string(copies).c_str(), num_options, &options);
  const int job = cupsPrintFile(printer, file, "Ovra", num_options, options);
  cupsFreeOptions(num_options, options);
  if (job <= 0) {
    std::fprintf(stderr, "ovra-pdf-print: cupsPrintFile(%s): %s\n", printer, cupsLastErrorString());
    return kFailed;
  }
  return 0;
}
