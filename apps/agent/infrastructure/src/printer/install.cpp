#include "ovra/infrastructure/printer/install.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "ovra/infrastructure/platform/process.hpp"
#include "printer/text_util.hpp"
#include "text/unicode.hpp"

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

constexpr std::string_view kTooSlow = "o CUPS demorou demais para instalar a impressora";
constexpr std::string_view kFailed = "falha ao instalar a impressora";
constexpr std::string_view kNoDriver = "Nenhum driver do CUPS disponível para esta impressora.";
constexpr std::string_view kCupsDown = "o CUPS não respondeu ao lpstat; nada foi instalado";

constexpr std::array<DriverCandidate, 1> kZplDrivers = {
    DriverCandidate{"", "Generic / Text Only"},
};
constexpr std::array<DriverCandidate, 3> kPdfDrivers = {
    DriverCandidate{"drv:///sample.drv/generpcl.ppd", "Generic PCL Laser Printer"},
    DriverCandidate{"drv:///sample.drv/generic.ppd", "Generic PostScript Printer"},
    DriverCandidate{"", "Generic / Text Only"},
};

// The tools of one install share its time limit.
class ToolRuns {
 public:
  explicit ToolRuns(std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}

  // The run, whatever its exit status; an error text when it could not start or ran out of time.
  std::expected<ProgramRun, std::string> run(const std::filesystem::path& tool,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& set_env = {}) const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string(kTooSlow));
    auto ran = run_program(tool, args, left, set_env);
    if (ran) return std::move(*ran);
    if (ran.error().kind == domain::IoErrorKind::TimedOut && !ran.error().os_error) {
      return std::unexpected(std::string(kTooSlow));
    }
    return std::unexpected("não abriu o " + tool.filename().string() + ": " +
                           ran.error().to_string());
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

std::string failure_text(const ProgramRun& run) {
  return powershell_error_text(text::utf8_lossy(run.err)).value_or(std::string(kFailed));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(infrastructure::text::trim_unicode(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What `lpstat -r -v NAME` (in the C locale) says of a queue.
struct QueueLookup {
  bool exists = false;
  std::string device;
};

std::expected<QueueLookup, std::string> read_lookup(const ProgramRun& run) {
  const std::string out_text = text::utf8_lossy(run.out);
  const std::vector<std::string_view> out = lines_of(out_text);
  // lpstat names an unknown queue and an unreachable scheduler alike; -r tells them apart.
  if (out.empty() || out.front() != "scheduler is running") {
    return std::unexpected(std::string(kCupsDown));
  }
  if (!run.success()) {
    const std::string err = text::utf8_lossy(run.err);
    if (run.signal == 0 && err.find("Invalid destination name") != std::string::npos) {
      return QueueLookup{};
    }
    return std::unexpected(failure_text(run));
  }
  for (std::string_view line : out) {
    static constexpr std::string_view kPrefix = "device for ";
    if (!line.starts_with(kPrefix)) continue;
    // Queue names hold no blank, so the first ": " ends the name.
    const auto colon = line.find(": ", kPrefix.size());
    if (colon == std::string_view::npos) break;
    return QueueLookup{true, std::string(line.substr(colon + 2))};
  }
  return QueueLookup{true, {}};
}

bool lists_model(std::string_view out, std::string_view model) {
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = out.substr(pos, end - pos);
    if (line.substr(0, line.find(' ')) == model) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::span<const DriverCandidate> driver_candidates(domain::PrinterKind kind) {
  if (kind == domain::PrinterKind::Zpl) return kZplDrivers;
  return kPdfDrivers;
}

std::expected<std::string, std::string> install_network_printer(std::string_view name,
                                                                std::string_view host,
                                                                std::uint16_t port,
                                                                domain::PrinterKind kind,
                                                                const InstallTools& tools) {
  if (auto refused = validate_printer_name(name, host, port)) return std::unexpected(*refused);
  // One install at a time: the check for a queue of that name and its creation are two tool
  // runs, and lpadmin re-points an existing queue instead of refusing it.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const ToolRuns runs(tools.time_limit);
  const std::string device = "socket://" + std::string(host) + ":" + std::to_string(port);
  const std::string queue = cups_queue_name(name);

  // The name joined to the option, so that a name that begins with "-" stays a name. The C
  // locale keeps lpstat's answers in the words read below.
  auto listed = runs.run(tools.lpstat, {"-r", "-v" + queue}, {"LC_ALL=C"});
  if (!listed) return std::unexpected(listed.error());
  const auto lookup = read_lookup(*listed);
  if (!lookup) return std::unexpected(lookup.error());
  const bool exists = lookup->exists;
  if (exists && lookup->device != device) {
    return std::unexpected("Já existe uma impressora chamada '" + queue +
                           "' no CUPS em outra porta. Renomeie antes de instalar.");
  }

  const DriverCandidate* chosen = nullptr;
  std::optional<std::string> models;  // asked for once, when a candidate needs it
  for (const DriverCandidate& candidate : driver_candidates(kind)) {
    if (candidate.model.empty()) {
      chosen = &candidate;
      break;
    }
    if (!models) {
      auto listing = runs.run(tools.lpinfo, {"-m"});
      if (!listing) return std::unexpected(listing.error());
      models = listing->success() ? listing->out : std::string();
    }
    if (lists_model(*models, candidate.model)) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected(std::string(kNoDriver));

  // A queue already on this device is left as it is, its driver included.
  if (!exists) {
    std::vector<std::string> args = {"-p", queue, "-E", "-v", device};
    // The name as the user wrote it stays the queue's description.
    if (queue != name) {
      args.emplace_back("-D");
      args.emplace_back(name);
    }
    if (!chosen->model.empty()) {
      args.emplace_back("-m");
      args.emplace_back(chosen->model);
    }
    auto made = runs.run(tools.lpadmin, args);
    if (!made) return std::unexpected(made.error());
    if (!made->success()) return std::unexpected(failure_text(*made));
  }
  return std::string(chosen->name);
}

std::string cups_queue_name(std::string_view name) {
  // Latin-1 letters U+00C0..U+00FF without their marks; '_' where no plain letter fits.
  static constexpr std::string_view kLatin1 =
      "AAAAAAACEEEEIIIIDNOOOOO_OUUUUY_saaaaaaaceeeeiiiidnooooo_ouuuuy_y";
  std::string queue;
  const std::string_view trimmed = infrastructure::text::trim_unicode(name);
  for (const char32_t c : text::decode_lossy(trimmed)) {
    // Combining marks go, so a decomposed "c" + cedilla maps like the precomposed letter.
    if (c >= 0x300 && c <= 0x36F) continue;
    if (c >= 0xC0 && c <= 0xFF) {
      queue += kLatin1[c - 0xC0];
    } else if (c > 0x20 && c < 0x7F &&
               std::string_view("/\\#'\"?@").find(static_cast<char>(c)) == std::string_view::npos) {
      queue += static_cast<char>(c);
    } else {
      queue += '_';
    }
  }
  // One byte a character and at most 100 characters after the name rules: within CUPS's 127.
  if (queue.size() > kQueueNameMax) queue.resize(kQueueNameMax);
  // A name of marks alone still needs a queue name: an empty one would ask lpstat for every queue.
  if (queue.empty() && !trimmed.empty()) queue = "_";
  return queue;
}

std::optional<std::string> validate_printer_name(std::string_view name, std::string_view address,
                                                 std::uint16_t port) {
  const std::string_view trimmed = infrastructure::text::trim_unicode(name);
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
    const std::string_view line =
        infrastructure::text::trim_unicode(stderr_text.substr(pos, end - pos));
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
