#pragma once

// The control socket's network printer workflow: the scan of the station's /24 for printers the
// agent does not know yet, and the install of one of them as a CUPS queue.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/domain/config.hpp"
#include "ovra/domain/io_error.hpp"
#include "ovra/domain/printer.hpp"
#include "ovra/infrastructure/printer/install.hpp"
#include "ovra/infrastructure/printer/netscan.hpp"

namespace ovra::presentation::ipc {

using infrastructure::printer::DiscoveredPrinter;
using infrastructure::printer::Ipv4;

inline constexpr std::string_view kScanRunningMessage = "já existe uma busca na rede em andamento";
inline constexpr std::string_view kScanTooSoonMessage =
    "a rede foi varrida agora há pouco; aguarde alguns segundos";

// The configured printers without those on exactly this host and port, the rest in order.
std::vector<domain::NetworkPrinterConfig> without_endpoint(
    const std::vector<domain::NetworkPrinterConfig>& printers, std::string_view host,
    std::uint16_t port);

// The addresses of the cached printers that have one, then "host:port" of every configured
// network printer.
std::vector<std::string> known_endpoints(
    const std::vector<domain::PrinterInfo>& cached,
    const std::vector<domain::NetworkPrinterConfig>& configured);

// The discoveries, in order, without those whose "host:port" or host alone is a known endpoint.
std::vector<DiscoveredPrinter> unknown_discoveries(std::vector<DiscoveredPrinter> found,
                                                   const std::vector<std::string>& known);

// Stable, by the numeric value of the host; a host that is no dotted quad counts as 0.0.0.0.
void sort_by_ipv4(std::vector<DiscoveredPrinter>& printers);

// a.b.c.1 .. a.b.c.254 of the address's /24, the address itself included.
std::vector<Ipv4> scan_targets(Ipv4 local);

// One scan at a time in the process, and accepted scans at least 15 s apart, start to start.
class ScanMarkers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMinimumGap{15};

  // Nothing when the scan may run (its start is recorded); else the busy message.
  std::optional<std::string_view> try_start(Clock::time_point now);
  // Ends an accepted scan.
  void finish();

 private:
  std::atomic<bool> in_progress_{false};
  std::mutex mutex_;
  std::optional<Clock::time_point> last_start_;
};

// What the scan reaches: the composition root's find the station's own address and probe its real
// network, with markers that outlive the run loop's passes; tests aim the engine at loopback.
struct NetworkScanPorts {
  std::function<boost::asio::awaitable<std::expected<Ipv4, domain::IoError>>()> local_address;
  std::function<boost::asio::awaitable<std::vector<DiscoveredPrinter>>(std::vector<Ipv4>)> scan;
  std::function<ScanMarkers::Clock::time_point()> now;
  ScanMarkers* markers = nullptr;
};

// A scan with the busy rules: the discoveries sorted by address, a busy message, or the I/O
// error of the local address. The markers are released however the scan ends, also when the
// caller abandons it.
struct ScanBusy {
  std::string_view message;
};
boost::asio::awaitable<
    std::expected<std::vector<DiscoveredPrinter>, std::variant<ScanBusy, domain::IoError>>>
guarded_scan(NetworkScanPorts ports);

}  // namespace ovra::presentation::ipc
