// The scan's busy rules and filters, and the configured-printer removal of an install.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "ovra/presentation/ipc/network_printers.hpp"

namespace ovra::presentation::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = ScanMarkers::Clock;

// Runs one coroutine to completion on its own io_context and returns its value. `done.get()`
// rethrows anything the coroutine threw, which is how a throwing scan reaches EXPECT_THROW below.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return done.get();
}

// Name "P" and the PDF kind are fixed because the tests only compare host and port.
DiscoveredPrinter found(std::string host, std::uint16_t port = 9100) {
  return DiscoveredPrinter{std::move(host), port, "P", std::nullopt, domain::PrinterKind::Pdf};
}

// Turns each printer into "host:port", so the order and contents of a list compare as one vector
// of strings.
std::vector<std::string> hosts_of(const std::vector<DiscoveredPrinter>& printers) {
  std::vector<std::string> out;
  for (const auto& p : printers) out.push_back(p.host + ":" + std::to_string(p.port));
  return out;
}

// Refused tries move nothing. Starts are accepted at 0 s and 15 s. The try at 10 s is refused even
// after `finish`, because 15 s have not passed. At 29.9 s the reference is still the start at 15
// s, 14.9 s earlier, so it is refused; at 30 s it is accepted. An answer of nullopt means the scan
// started.
TEST(ScanMarkers, OneScanAtATimeAndStartsAtLeastFifteenWholeSecondsApart) {
  ScanMarkers markers;
  const Clock::time_point t0{1000s};
  struct Step {
    const char* what;
    Clock::duration at;
    bool finish_before;
    std::optional<std::string_view> answer;
  };
  const std::vector<Step> steps = {
      {"first scan runs", 0s, false, std::nullopt},
      {"a second while it runs", 1s, false, kScanRunningMessage},
      {"ten seconds after the start, finished", 10s, true, kScanTooSoonMessage},
      {"14.9 s is less than 15", 14900ms, false, kScanTooSoonMessage},
      {"15.0 s is enough", 15s, false, std::nullopt},
      {"the refused ones moved nothing: 29.9 s after the first is 14.9 s after the second", 29900ms,
       true, kScanTooSoonMessage},
      {"30 s", 30s, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // `finish` runs before the try, so a step can end the scan that is running and still be
    // refused for timing.
    if (step.finish_before) markers.finish();
    EXPECT_EQ(markers.try_start(t0 + step.at), step.answer);
  }
}

// Timeline on the fake clock: an address error at 1000 s, a refused try at +10 s, a throwing scan
// at +15 s and a successful one at +30 s. Each accepted try, whether it fails or succeeds, is a
// start that the next one must be 15 s away from.
TEST(NetworkScan, TheMarkersAreReleasedHoweverTheScanEnds) {
  ScanMarkers markers;
  Clock::time_point now{1000s};
  std::vector<std::vector<Ipv4>> asked;
  // The scan port records the host list of every call. It throws when given exactly one host;
  // otherwise it returns three printers out of numeric order.
  NetworkScanPorts ports{
      .local_address = nullptr,
      .scan = [&](std::vector<Ipv4> hosts) -> asio::awaitable<std::vector<DiscoveredPrinter>> {
        asked.push_back(hosts);
        if (hosts.size() == 1) throw std::runtime_error("lost");
        co_return std::vector<DiscoveredPrinter>{found("127.0.0.10"), found("127.0.0.9"),
                                                 found("127.0.0.9", 9101)};
      },
      .now = [&] { return now; },
      .markers = &markers,
  };
  // An address error, a scan that throws, a scan that succeeds: each leaves no scan running,
  // and each counts as a start.
  ports.local_address = []() -> asio::awaitable<std::expected<Ipv4, domain::IoError>> {
    co_return std::unexpected(
        domain::IoError::make(domain::IoErrorKind::Other, "a bancada não está numa rede IPv4"));
  };
  // The error side holds either a domain IoError or a ScanBusy, told apart with `std::get`.
  auto failed = run(guarded_scan(ports));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::get<domain::IoError>(failed.error()).to_string(),
            "a bancada não está numa rede IPv4");
  now += 10s;
  auto too_soon = run(guarded_scan(ports));
  ASSERT_FALSE(too_soon.has_value());
  EXPECT_EQ(std::get<ScanBusy>(too_soon.error()).message, kScanTooSoonMessage);
  // Neither the address error nor the refused try reached the scan port.
  EXPECT_TRUE(asked.empty());

  now += 5s;
  std::vector<Ipv4> single = {asio::ip::make_address_v4("127.0.0.1")};
  ports.local_address = []() -> asio::awaitable<std::expected<Ipv4, domain::IoError>> {
    co_return asio::ip::make_address_v4("127.0.0.1");
  };
  // The wrapper ignores the /24 it is given and passes the single host, so the original port
  // throws.
  auto scan = ports.scan;
  ports.scan = [&](std::vector<Ipv4>) { return scan(single); };
  // The exception leaves `guarded_scan`. The next try, 15 s later, succeeds only if this path also
  // finished the markers.
  EXPECT_THROW(run(guarded_scan(ports)), std::runtime_error);

  now += 15s;
  ports.scan = scan;
  auto done = run(guarded_scan(ports));
  ASSERT_TRUE(done.has_value());
  // In numeric order, stable for one host.
  EXPECT_EQ(hosts_of(*done),
            (std::vector<std::string>{"127.0.0.9:9100", "127.0.0.9:9101", "127.0.0.10:9100"}));
  // The whole /24, the station's own address included, in order.
  ASSERT_EQ(asked.back().size(), 254u);
  EXPECT_EQ(asked.back().front().to_string(), "127.0.0.1");
  EXPECT_EQ(asked.back().back().to_string(), "127.0.0.254");
  // 15 s after the successful start, a new start is accepted: the scan released the markers, and
  // it counted as a start.
  EXPECT_EQ(markers.try_start(now + 15s), std::nullopt);
}

TEST(NetworkScan, TargetsAreTheWholeSlash24WithTheOwnAddress) {
  // The own address at .20, at .1 and at .254 gives the same list every time, from .1 to .254 with
  // index i holding i + 1.
  for (const char* own : {"198.51.100.20", "198.51.100.1", "198.51.100.254"}) {
    const auto hosts = scan_targets(asio::ip::make_address_v4(own));
    ASSERT_EQ(hosts.size(), 254u) << own;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      EXPECT_EQ(hosts[i].to_string(), "198.51.100." + std::to_string(i + 1)) << own;
    }
  }
}

TEST(NetworkScan, KnownPrintersAreLeftOutByHostAndPortOrByHostAlone) {
  domain::PrinterInfo by_endpoint;
  by_endpoint.address = "10.0.0.5:9100";
  domain::PrinterInfo by_host;
  by_host.address = "10.0.0.6";
  domain::PrinterInfo local;  // a printer without an address
  const std::vector<domain::NetworkPrinterConfig> configured = {{"Z", "10.0.0.7", 9101, "zpl"}};
  // An address with a port becomes "host:port", and one without becomes the bare host. The printer
  // with no address adds nothing, and configured entries add "host:port".
  const auto known = known_endpoints({by_endpoint, local, by_host}, configured);
  EXPECT_EQ(known, (std::vector<std::string>{"10.0.0.5:9100", "10.0.0.6", "10.0.0.7:9101"}));
  const auto kept = unknown_discoveries(
      {found("10.0.0.4"), found("10.0.0.5"), found("10.0.0.5", 9101), found("10.0.0.6", 515),
       found("10.0.0.7"), found("10.0.0.7", 9101), found("10.0.0.50")},
      known);
  EXPECT_EQ(hosts_of(kept), (std::vector<std::string>{"10.0.0.4:9100", "10.0.0.5:9101",
                                                      "10.0.0.7:9100", "10.0.0.50:9100"}));
}

TEST(NetworkScan, SortsByAddressValueWithBadHostsFirst) {
  std::vector<DiscoveredPrinter> printers = {found("10.0.0.10"), found("9.255.255.255"),
                                             found("nome", 1), found("10.0.0.9"), found("", 2)};
  sort_by_ipv4(printers);
  EXPECT_EQ(hosts_of(printers), (std::vector<std::string>{"nome:1", ":2", "9.255.255.255:9100",
                                                          "10.0.0.9:9100", "10.0.0.10:9100"}));
}

TEST(PrinterInstall, OnlyTheConfiguredEntryOnTheSameHostAndPortGoes) {
  const std::vector<domain::NetworkPrinterConfig> configured = {
      {"A", "10.0.0.7", 9100, "zpl"},
      {"B", "10.0.0.7", 9101, "pdf"},
      {"C", "10.0.0.70", 9100, "zpl"},
      {"D", "10.0.0.7", 9100, "pdf"},
  };
  // A and D both go: they match host and port, whatever their kinds. B differs in port, and C's
  // host only shares a prefix with the endpoint.
  EXPECT_EQ(without_endpoint(configured, "10.0.0.7", 9100),
            (std::vector<domain::NetworkPrinterConfig>{configured[1], configured[2]}));
  // When no entry matches, the list comes back whole.
  EXPECT_EQ(without_endpoint(configured, "10.0.0.8", 9100), configured);
}

}  // namespace
}  // namespace ovra::presentation::ipc
