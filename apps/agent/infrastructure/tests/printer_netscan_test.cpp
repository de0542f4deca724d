/*
 * Tests the SNMP request encoder and response parser, the printer record built from a host's
 * answers, the subnet host list, and the asynchronous scan on loopback. The helpers at the top
 * assemble BER messages by hand, so each parser rule can be reached by changing one byte.
 * SnmpResponder and LoopbackPrinter run real UDP and TCP peers on 127.0.0.x addresses. scan_hosts
 * probes those peers with real sockets inside an io_context.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "ovra/infrastructure/printer/netscan.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

// Joins byte vectors in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Wraps the bindings in an SNMP message with community "public". The PDU tag and the outer
// sequence tag are parameters, so tests can swap in tags the parser must reject.
Bytes response(std::uint8_t pdu_tag, const Bytes& bindings, std::uint8_t outer = 0x30) {
  const Bytes pdu =
      cat({{0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, ber_tlv(0x30, bindings)});
  return ber_tlv(outer,
                 cat({{0x02, 0x01, 0x00}, ber_tlv(0x04, str("public")), ber_tlv(pdu_tag, pdu)}));
}
// One variable binding: the OID TLV followed by an already encoded value, inside a sequence.
Bytes binding(const Bytes& oid, const Bytes& value) {
  return ber_tlv(0x30, cat({ber_tlv(0x06, oid), value}));
}
Bytes text_binding(const Bytes& oid, std::string_view text) {
  return binding(oid, ber_tlv(0x04, str(text)));
}

TEST(Snmp, GetRequestBytes) {
  const Bytes expected = {0x30, 0x37, 0x02, 0x01, 0x00, 0x04, 0x06, 0x70, 0x75, 0x62, 0x6C, 0x69,
                          0x63, 0xA0, 0x2A, 0x02, 0x04, 0x40, 0xA8, 0x01, 0x14, 0x02, 0x01, 0x00,
                          0x02, 0x01, 0x00, 0x30, 0x1C, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01,
                          0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00, 0x30, 0x0C, 0x06, 0x08, 0x2B,
                          0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
  const std::uint32_t id = asio::ip::make_address_v4("192.168.1.20").to_uint() & 0x7FFFFFFF;
  EXPECT_EQ(snmp_get_request(id, {sys_descr_oid(), sys_name_oid()}), expected);
  // 200 bytes exceed the short length form: tag 0x04, then 0x82 and two length bytes 0x00 0xC8, so
  // 1 + 3 + 200 = 204.
  const Bytes long_form = ber_tlv(0x04, Bytes(200, 'a'));
  ASSERT_EQ(long_form.size(), 204u);
  EXPECT_EQ(Bytes(long_form.begin(), long_form.begin() + 4), (Bytes{0x04, 0x82, 0x00, 0xC8}));
}

TEST(Snmp, ParseResponseCases) {
  using Pairs = std::vector<SnmpPair>;
  const Bytes both =
      cat({text_binding(sys_descr_oid(), "Printer"), text_binding(sys_name_oid(), "  ZT410 ")});
  // Only PDU tag 0xA2 under outer tag 0x30 is accepted. Each value is keyed by its OID, and the
  // sysName text is trimmed.
  EXPECT_EQ(parse_snmp_response(response(0xA2, both)),
            (Pairs{{sys_descr_oid(), "Printer"}, {sys_name_oid(), "ZT410"}}));
  EXPECT_EQ(parse_snmp_response(response(0xA0, both)), std::nullopt);
  EXPECT_EQ(parse_snmp_response(response(0xA3, both)), std::nullopt);
  EXPECT_EQ(parse_snmp_response(response(0xA2, both, 0x31)), std::nullopt);
  EXPECT_EQ(parse_snmp_response(Bytes{0x30}), std::nullopt);
  // noSuchName with NULL values: no pairs, but an answer.
  const Bytes nulls =
      cat({binding(sys_descr_oid(), {0x05, 0x00}), binding(sys_name_oid(), {0x05, 0x00})});
  // An empty vector, not nullopt: the host answered but had none of the values.
  EXPECT_EQ(parse_snmp_response(response(0xA2, nulls)), Pairs{});
  // Invalid UTF-8 keeps its valid parts.
  EXPECT_EQ(parse_snmp_response(response(0xA2, text_binding(sys_descr_oid(),
                                                            "a\xff"
                                                            "b\xe2\x82"))),
            (Pairs{{sys_descr_oid(),
                    "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"}}));
  // Long-form lengths are read.
  const std::string long_text(300, 'x');
  const Bytes long_answer = response(0xA2, text_binding(sys_descr_oid(), long_text));
  EXPECT_EQ(parse_snmp_response(long_answer), (Pairs{{sys_descr_oid(), long_text}}));
  Bytes short_form = {0x30, 0x81, 0x00};
  EXPECT_EQ(parse_snmp_response(short_form), std::nullopt);  // length below 2
  // 0x80 in the outer level rejects; in a binding header it ends the walk keeping earlier pairs;
  // in a binding's value it skips that binding.
  Bytes outer80 = response(0xA2, both);
  outer80[1] = 0x80;
  EXPECT_EQ(parse_snmp_response(outer80), std::nullopt);
  const Bytes bad_header = cat({text_binding(sys_descr_oid(), "first"),
                                {0x30, 0x80, 0x00, 0x00},
                                text_binding(sys_name_oid(), "never")});
  EXPECT_EQ(parse_snmp_response(response(0xA2, bad_header)), (Pairs{{sys_descr_oid(), "first"}}));
  const Bytes bad_value = cat({binding(sys_descr_oid(), {0x04, 0x83, 0x00, 0x00, 0x00}),
                               text_binding(sys_name_oid(), "kept")});
  EXPECT_EQ(parse_snmp_response(response(0xA2, bad_value)), (Pairs{{sys_name_oid(), "kept"}}));
}

TEST(Snmp, RecordFromTexts) {
  const auto host = asio::ip::make_address_v4("192.168.1.20");
  // Arguments are sysDescr then sysName. The name comes from sysName, the description from
  // sysDescr, and these texts give a Zpl kind.
  const auto zt = discovered_printer(host, 9100, "Printer", "ZT410");
  EXPECT_EQ(
      zt, (DiscoveredPrinter{"192.168.1.20", 9100, "ZT410", "Printer", domain::PrinterKind::Zpl}));
  const auto silent = discovered_printer(host, 9100, std::nullopt, std::nullopt);
  EXPECT_EQ(silent, (DiscoveredPrinter{"192.168.1.20", 9100, "Impressora 192.168.1.20",
                                       std::nullopt, domain::PrinterKind::Pdf}));
  // A blank sysName falls back to "Impressora <address>", while an empty sysDescr is kept as ""
  // rather than dropped.
  const auto blank = discovered_printer(host, 9100, "", "   ");
  EXPECT_EQ(blank.name, "Impressora 192.168.1.20");
  EXPECT_EQ(blank.description, std::optional<std::string>(""));
  EXPECT_TRUE(looks_like_label_printer("Honeywell PD43 TSC"));
  EXPECT_TRUE(looks_like_label_printer("ZDesigner"));
  EXPECT_FALSE(looks_like_label_printer("HP LaserJet"));
}

TEST(Subnet, HostsAndLocalAddressRule) {
  // Hosts .1 to .254 except the local .20, so 253; hosts[19] is .21 because .20 is skipped.
  const auto hosts = subnet_hosts(asio::ip::make_address_v4("192.168.1.20"));
  ASSERT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front().to_string(), "192.168.1.1");
  EXPECT_EQ(hosts[19].to_string(), "192.168.1.21");
  EXPECT_EQ(hosts.back().to_string(), "192.168.1.254");
  // When the local address is .0 or .255 there is nothing to skip, so all 254 hosts remain.
  EXPECT_EQ(subnet_hosts(asio::ip::make_address_v4("10.0.0.0")).size(), 254u);
  EXPECT_EQ(subnet_hosts(asio::ip::make_address_v4("10.0.0.255")).size(), 254u);
  // Loopback, unspecified and IPv6 addresses are all refused with the same message.
  for (const char* bad : {"127.0.1.1", "0.0.0.0", "::1", "fe80::1"}) {
    auto r = usable_local_ipv4(asio::ip::make_address(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(), "a bancada não está numa rede IPv4");
  }
  EXPECT_TRUE(usable_local_ipv4(asio::ip::make_address("192.168.1.20")).has_value());
}

// Answers every SNMP GET that reaches it with the given bindings.
class SnmpResponder {
 public:
  // A bind failure throws, so a test stops instead of scanning with no responder.
  SnmpResponder(const std::string& host, std::uint16_t port, Bytes bindings)
      : bindings_(std::move(bindings)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind udp " + host);
    }
    // Each datagram is recorded as received and answered to its sender with a full response
    // holding the fixed bindings.
    thread_ = std::thread([this] {
      std::uint8_t buf[1500];
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        requests_.emplace_back(buf, buf + n);
        const Bytes answer = response(0xA2, bindings_);
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread ends only when recvfrom returns zero or fails, so the socket is shut down before
  // the join and closed only after it.
  ~SnmpResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Tests read this only after the scan has finished.
  std::vector<Bytes> requests_;

 private:
  int fd_ = -1;
  Bytes bindings_;
  std::thread thread_;
};

// use_future makes co_spawn return a future; io.run returns once the scan and its pending work are
// done, and get rethrows any exception from the scan.
std::vector<DiscoveredPrinter> run_scan(std::vector<Ipv4> hosts, ScanSettings settings) {
  asio::io_context io;
  auto future = asio::co_spawn(io, scan_hosts(std::move(hosts), settings), asio::use_future);
  io.run();
  return future.get();
}

TEST(NetworkScan, FindsLoopbackPrintersAndAsksThemOverSnmp) {
  // Two printers on other loopback addresses, on one port number; one answers SNMP.
  testing::LoopbackPrinter label(true, "127.0.0.2");
  // The second printer reuses the first one's port, so one probe port covers both.
  const std::uint16_t port = label.port();
  testing::LoopbackPrinter silent(true, "127.0.0.3", port);
  // UDP on the same port number as the TCP listener: separate protocols, so both binds succeed.
  SnmpResponder snmp("127.0.0.2", port,
                     cat({text_binding(sys_descr_oid(), "Zebra ZT410"),
                          text_binding(sys_name_oid(), "  Expedição ")}));
  ScanSettings settings;
  settings.probe_port = port;
  settings.snmp_port = port;
  settings.probe_limit = std::chrono::milliseconds(300);
  settings.snmp_wait = std::chrono::milliseconds(300);
  settings.in_flight = 8;
  const auto found = run_scan(subnet_hosts(asio::ip::make_address_v4("127.0.0.1")), settings);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (DiscoveredPrinter{"127.0.0.2", port, "Expedição", "Zebra ZT410",
                                         domain::PrinterKind::Zpl}));
  EXPECT_EQ(found[1], (DiscoveredPrinter{"127.0.0.3", port, "Impressora 127.0.0.3", std::nullopt,
                                         domain::PrinterKind::Pdf}));
  // Exactly one GET reached the responder, with no retry. Its id is the loopback address
  // 0x7F000002, which the mask leaves unchanged.
  ASSERT_EQ(snmp.requests_.size(), 1u);
  EXPECT_EQ(snmp.requests_[0], snmp_get_request(0x7F000002, {sys_descr_oid(), sys_name_oid()}));
}

TEST(NetworkScan, SortsNumericallyAndFindsNothingOnAnEmptyNetwork) {
  testing::LoopbackPrinter p10(true, "127.0.0.10");
  const std::uint16_t port = p10.port();
  testing::LoopbackPrinter p9(true, "127.0.0.9", port);
  testing::LoopbackPrinter p100(true, "127.0.0.100", port);
  ScanSettings settings;
  settings.probe_port = port;
  // With no UDP listener, each SNMP wait just expires after 50 ms and the records fall back to the
  // default name.
  settings.snmp_port = port;  // nothing answers UDP there
  settings.snmp_wait = std::chrono::milliseconds(50);
  // The hosts are given out of order, plus .11, where nothing listens.
  const auto found =
      run_scan({asio::ip::make_address_v4("127.0.0.100"), asio::ip::make_address_v4("127.0.0.10"),
                asio::ip::make_address_v4("127.0.0.9"), asio::ip::make_address_v4("127.0.0.11")},
               settings);
  ASSERT_EQ(found.size(), 3u);
  // Numeric order; in string order .10 and .100 would come before .9.
  EXPECT_EQ(found[0].host, "127.0.0.9");
  EXPECT_EQ(found[1].host, "127.0.0.10");
  EXPECT_EQ(found[2].host, "127.0.0.100");
  EXPECT_TRUE(run_scan({asio::ip::make_address_v4("127.0.0.11")}, settings).empty());
  // An empty host list finishes at once with no results.
  EXPECT_TRUE(run_scan({}, settings).empty());
}

}  // namespace
}  // namespace ovra::infrastructure::printer
