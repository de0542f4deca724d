#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovra/domain/printer.hpp"

namespace ovra::infrastructure::printer {

// Nothing when the install request is acceptable, else the text of the first failed rule.
std::optional<std::string> validate_printer_name(std::string_view name, std::string_view address,
                                                 std::uint16_t port);

// The CUPS queue a printer name is installed as: the trimmed name, one printable ASCII byte for
// each character; blanks, the bytes CUPS refuses in a queue name and characters without a plain
// ASCII form become '_', accented Latin letters lose their marks and combining marks are
// dropped. At most kQueueNameMax bytes.
inline constexpr std::size_t kQueueNameMax = 127;
std::string cups_queue_name(std::string_view name);

// One line of message from an install script's error output, or nothing.
std::optional<std::string> powershell_error_text(std::string_view stderr_text);

// A CUPS model a queue may be made with, and the name the install reports for it. An empty model
// makes a raw queue, which every CUPS has.
struct DriverCandidate {
  std::string_view model;
  std::string_view name;
};

// In the order they are tried.
std::span<const DriverCandidate> driver_candidates(domain::PrinterKind kind);

// The CUPS tools an install runs, and the time the whole install may take.
struct InstallTools {
  std::filesystem::path lpstat = "/usr/bin/lpstat";
  std::filesystem::path lpinfo = "/usr/sbin/lpinfo";
  std::filesystem::path lpadmin = "/usr/sbin/lpadmin";
  std::chrono::milliseconds time_limit{90'000};
};

// Makes (or reuses) the CUPS queue `name` on socket://host:port with the first driver candidate
// of `kind` that this CUPS has. Blocks while the tools run. The chosen driver's name, or the
// error text for the caller.
std::expected<std::string, std::string> install_network_printer(std::string_view name,
                                                                std::string_view host,
                                                                std::uint16_t port,
                                                                domain::PrinterKind kind,
                                                                const InstallTools& tools);

}  // namespace ovra::infrastructure::printer
