#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ovra/domain/io_error.hpp"
#include "ovra/domain/printer.hpp"

namespace ovra::infrastructure::printer {

struct DiscoveredPrinter {
  std::string host;
  std::uint16_t port = 9100;
  std::string name;
  std::optional<std::string> description;
  domain::PrinterKind kind = domain::PrinterKind::Pdf;

  friend bool operator==(const DiscoveredPrinter&, const DiscoveredPrinter&) = default;
};

// The scan's fixed values; tests aim the engine at loopback with other ports and short limits.
struct ScanSettings {
  std::uint16_t probe_port = 9100;
  std::uint16_t snmp_port = 161;
  std::chrono::milliseconds probe_limit{350};
  std::chrono::milliseconds snmp_wait{900};
  std::size_t in_flight = 64;
};

using Ipv4 = boost::asio::ip::address_v4;

// a.b.c.1 .. a.b.c.254 without the given address, ascending.
std::vector<Ipv4> subnet_hosts(Ipv4 local);

bool looks_like_label_printer(std::string_view text);

std::vector<std::uint8_t> ber_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

std::vector<std::uint8_t> snmp_get_request(std::uint32_t request_id,
                                           const std::vector<std::vector<std::uint8_t>>& oids);

using SnmpPair = std::pair<std::vector<std::uint8_t>, std::string>;
// The (identifier, text) pairs of a GetResponse, in answer order; nothing when the frame is
// rejected.
std::optional<std::vector<SnmpPair>> parse_snmp_response(std::span<const std::uint8_t> answer);

// The encoded identifiers of sysDescr.0 and sysName.0.
const std::vector<std::uint8_t>& sys_descr_oid();
const std::vector<std::uint8_t>& sys_name_oid();

// The record for a host from its SNMP texts (either may be missing).
DiscoveredPrinter discovered_printer(Ipv4 host, std::uint16_t port,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& snmp_name);

// A route's local address is usable for the scan only when it is IPv4, not 0.0.0.0 and not
// 127.x.x.x.
[[nodiscard]] std::expected<Ipv4, domain::IoError> usable_local_ipv4(
    const boost::asio::ip::address& address);

// True when a TCP connection to the host's probe port is accepted within the probe limit.
boost::asio::awaitable<bool> probe_stream(Ipv4 host, ScanSettings settings);

// One SNMP GET; always yields a record.
boost::asio::awaitable<DiscoveredPrinter> query_host(Ipv4 host, ScanSettings settings);

// Probe and query stages over the given hosts; the records sorted by address.
boost::asio::awaitable<std::vector<DiscoveredPrinter>> scan_hosts(std::vector<Ipv4> hosts,
                                                                  ScanSettings settings);

// The station's own IPv4 address, from the route towards 192.0.2.1 (nothing is sent).
boost::asio::awaitable<std::expected<Ipv4, domain::IoError>> local_ipv4();

// Scans the station's /24 network. Sends traffic to the real network: never call it from tests.
boost::asio::awaitable<std::expected<std::vector<DiscoveredPrinter>, domain::IoError>>
scan_network();

}  // namespace ovra::infrastructure::printer
