// ovra-pdf-print: prints one PDF file on a CUPS queue and exits. It takes exactly the command line
// the agent builds for its PDF program:
//   ovra-pdf-print -print-to PRINTER -print-settings Nx -silent -exit-when-done FILE
// Exit status 0 means the spooler accepted the job.
#include <cups/cups.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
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

int fail(const char* printer, const char* call, int job) {
  std::fprintf(stderr, "ovra-pdf-print: %s(%s): %s\n", call, printer, cupsLastErrorString());
  // A job whose document was broken off must not wait in the queue for data that never comes.
  if (job > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printer, job, 0);
  return kFailed;
}

// The job is printed only when the spooler confirmed the whole document.
int submit(const char* printer, std::FILE* in, unsigned copies) {
  cups_option_t* options = nullptr;
  int num_options = 0;
  num_options = cupsAddOption("copies", std::to_string(copies).c_str(), num_options, &options);
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer, "Ovra", num_options, options);
  cupsFreeOptions(num_options, options);
  if (job <= 0) return fail(printer, "cupsCreateJob", 0);
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer, job, "Ovra", CUPS_FORMAT_PDF, 1) !=
      HTTP_STATUS_CONTINUE) {
    return fail(printer, "cupsStartDocument", job);
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, n) != HTTP_STATUS_CONTINUE) {
      return fail(printer, "cupsWriteRequestData", job);
    }
  }
  if (std::ferror(in) != 0) {
    std::fprintf(stderr, "ovra-pdf-print: leitura do arquivo falhou\n");
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer, job, 0);
    return kFailed;
  }
  // cupsFinishDocument would report the status of the earlier request when the answer never
  // comes, so the answer is read here.
  const std::string resource = std::string("/printers/") + printer;
  ipp_t* response = cupsGetResponse(CUPS_HTTP_DEFAULT, resource.c_str());
  const bool accepted =
      response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
  ippDelete(response);
  if (!accepted) return fail(printer, "cupsGetResponse", job);
  return 0;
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

  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "ovra-pdf-print: %s: %s\n", file, std::strerror(errno));
    return kFailed;
  }
  const int status = submit(printer, in, copies);
  std::fclose(in);
  return status;
}
