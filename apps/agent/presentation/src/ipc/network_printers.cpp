/*
 * Helpers behind the network printer scan: removing a configured printer by host and port,
 * collecting the endpoints already known from cached and configured printers, dropping discoveries
 * that match them, and ordering results by IPv4 value. guarded_scan ties the scan together. It
 * claims the scan through ScanMarkers, asks for the local address, scans the hosts from
 * scan_targets and sorts what it found. Once a start is accepted, the ScanHold guard clears the
 * in-progress flag on every way out of the coroutine.
 */
#include "ovra/presentation/ipc/network_printers.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>

namespace ovra::presentation::ipc {

namespace asio = boost::asio;

std::vector<domain::NetworkPrinterConfig> without_endpoint(
    const std::vector<domain::NetworkPrinterConfig>& printers, std::string_view host,
    std::uint16_t port) {
  std::vector<domain::NetworkPrinterConfig> kept;
  for (const auto& printer : printers) {
    // An entry is removed only when both host and port match, so the same host on another port
    // stays. Every duplicate of the matched endpoint is removed.
    if (printer.host != host || printer.port != port) kept.push_back(printer);
  }
  return kept;
}

std::vector<std::string> known_endpoints(
    const std::vector<domain::PrinterInfo>& cached,
    const std::vector<domain::NetworkPrinterConfig>& configured) {
  std::vector<std::string> known;
  for (const auto& printer : cached) {
    // Cached printers without an address add nothing. The address string is used as is, so it only
    // matches in unknown_discoveries if it equals a discovery's host:port or its bare host.
    if (printer.address) known.push_back(*printer.address);
  }
  for (const auto& printer : configured) {
    known.push_back(printer.host + ":" + std::to_string(printer.port));
  }
  return known;
}

std::vector<DiscoveredPrinter> unknown_discoveries(std::vector<DiscoveredPrinter> found,
                                                   const std::vector<std::string>& known) {
  std::erase_if(found, [&](const DiscoveredPrinter& printer) {
    const std::string endpoint = printer.host + ":" + std::to_string(printer.port);
    return std::ranges::any_of(
        known, [&](const std::string& k) { return k == endpoint || k == printer.host; });
  });
  return found;
}

void sort_by_ipv4(std::vector<DiscoveredPrinter>& printers) {
  auto value = [](const DiscoveredPrinter& printer) -> std::uint32_t {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(printer.host, ec);
    // Hosts that do not parse as IPv4 get 0 and sort first, and the stable sort keeps their
    // relative order.
    return ec ? 0u : address.to_uint();
  };
  std::ranges::stable_sort(printers, {}, value);
}

std::vector<Ipv4> scan_targets(Ipv4 local) {
  auto hosts = infrastructure::printer::subnet_hosts(local);
  const std::uint32_t last = local.to_uint() & 0xFFu;
  // The local address is inserted only when its last octet is neither 0 nor 255. upper_bound puts
  // it in order, which assumes hosts is already ascending.
  if (last != 0 && last != 255) {
    hosts.insert(std::ranges::upper_bound(hosts, local), local);
  }
  return hosts;
}

std::optional<std::string_view> ScanMarkers::try_start(Clock::time_point now) {
  // The atomic exchange claims the flag before the mutex is taken, so a concurrent second caller
  // gets the running message at once.
  if (in_progress_.exchange(true)) return kScanRunningMessage;
  std::lock_guard lock(mutex_);
  // The gap is truncated to whole seconds before the comparison. If kMinimumGap were 10 s, a gap
  // of 9.9 s would become 9 and be refused. A refused start releases the flag and leaves
  // last_start_ unchanged.
  if (last_start_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_start_) < kMinimumGap) {
    in_progress_.store(false);
    return kScanTooSoonMessage;
  }
  last_start_ = now;
  return std::nullopt;
}

void ScanMarkers::finish() { in_progress_.store(false); }

namespace {
// Releases an accepted scan when the coroutine ends, by return, throw or destruction.
class ScanHold {
 public:
  explicit ScanHold(ScanMarkers& markers) : markers_(markers) {}
  ~ScanHold() { markers_.finish(); }
  ScanHold(const ScanHold&) = delete;
  ScanHold& operator=(const ScanHold&) = delete;

 private:
  ScanMarkers& markers_;
};
}  // namespace

asio::awaitable<
    std::expected<std::vector<DiscoveredPrinter>, std::variant<ScanBusy, domain::IoError>>>
guarded_scan(NetworkScanPorts ports) {
  using Failure = std::variant<ScanBusy, domain::IoError>;
  // A refused start returns before ScanHold exists, so the flag held by the running scan is not
  // cleared.
  if (auto busy = ports.markers->try_start(ports.now())) {
    co_return std::unexpected(Failure(ScanBusy{*busy}));
  }
  const ScanHold hold(*ports.markers);
  auto local = co_await ports.local_address();
  // A failure to get the local address ends the scan with that IoError, and the hold still
  // releases the flag.
  if (!local) co_return std::unexpected(Failure(local.error()));
  auto found = co_await ports.scan(scan_targets(*local));
  sort_by_ipv4(found);
  co_return found;
}

}  // namespace ovra::presentation::ipc
