/*
 * Finds network printers on the local /24. local_ipv4 learns this machine's IPv4 address from the
 * route it would use, and subnet_hosts lists the other hosts of that /24. scan_hosts first tries a
 * TCP connect to probe_port on each host, then sends an SNMP GetRequest for two OIDs to every host
 * that accepted. Both phases go through for_each_host, which keeps up to in_flight coroutines busy
 * on one strand and collects results in completion order, so scan_hosts sorts the records by
 * address at the end. The BER helpers build the request and pull OCTET STRING values out of the
 * answer. Each accepting host yields one DiscoveredPrinter whether or not SNMP answers.
 */
#include "ovra/infrastructure/printer/netscan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "printer/text_util.hpp"
#include "text/unicode.hpp"

namespace ovra::infrastructure::printer {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReceiveBuffer = 1500;

// One element's header: tag and content length; nothing when the length form is not accepted
// or the content does not fit in what remains.
struct Tlv {
  std::uint8_t tag = 0;
  // Bytes taken by the tag and length fields, 2, 3 or 4, so the content starts at this offset.
  std::size_t header = 0;
  // Content length, already checked by read_header to fit after the header.
  std::size_t length = 0;
};

// BadLength is any long length form other than one or two length bytes, including the indefinite
// form; DoesNotFit means the header or its content runs past the input.
enum class HeaderError { BadLength, DoesNotFit };

// Accepts the BER short form (length under 128) and the long forms with one or two length bytes.
// For example, 04 82 01 2C gives tag 0x04, header 4 and length 300, and succeeds only if at least
// 300 bytes follow the header.
[[nodiscard]] std::expected<Tlv, HeaderError> read_header(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::unexpected(HeaderError::DoesNotFit);
  Tlv t;
  t.tag = in[0];
  const std::uint8_t first = in[1];
  if (first < 0x80) {
    t.length = first;
    t.header = 2;
  } else if (first == 0x81) {
    if (in.size() < 3) return std::unexpected(HeaderError::DoesNotFit);
    t.length = in[2];
    t.header = 3;
  } else if (first == 0x82) {
    if (in.size() < 4) return std::unexpected(HeaderError::DoesNotFit);
    t.length = (std::size_t{in[2]} << 8) | in[3];
    t.header = 4;
  } else {
    return std::unexpected(HeaderError::BadLength);
  }
  // in.size() is at least header here, so the subtraction cannot wrap.
  if (t.length > in.size() - t.header) return std::unexpected(HeaderError::DoesNotFit);
  return t;
}

// Only valid for a Tlv read from this same span, since read_header is what guarantees the subspan
// fits.
std::span<const std::uint8_t> content(std::span<const std::uint8_t> in, const Tlv& t) {
  return in.subspan(t.header, t.length);
}

// Skips one element of any tag; false when it does not fit.
bool skip(std::span<const std::uint8_t>& in) {
  // On failure `in` is left as it was; on success it is narrowed past the whole element.
  auto t = read_header(in);
  if (!t) return false;
  in = in.subspan(t->header + t->length);
  return true;
}

std::uint32_t as_u32(Ipv4 address) { return address.to_uint(); }

}  // namespace

std::vector<Ipv4> subnet_hosts(Ipv4 local) {
  const std::uint32_t base = as_u32(local) & 0xFFFFFF00u;
  std::vector<Ipv4> hosts;
  hosts.reserve(254);
  for (std::uint32_t last = 1; last <= 254; ++last) {
    const Ipv4 host(base | last);
    if (host != local) hosts.push_back(host);
  }
  return hosts;
}

// Case-insensitive substring test that lowers ASCII letters only. For example, "Zebra Technologies
// ZD420" matches on "zebra". Short words such as "zd" also match inside longer words.
bool looks_like_label_printer(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 8> kWords = {"zebra", "zpl",   "ztc",   "zt4",
                                                             "zd",    "elgin", "argox", "tsc"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

// Definite-form BER: bodies up to 127 bytes get a one-byte length, longer ones the 0x82 form with
// two length bytes, so a 200-byte body under tag 0x30 starts 30 82 00 C8.
std::vector<std::uint8_t> ber_tlv(std::uint8_t tag, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  out.push_back(tag);
  if (body.size() <= 127) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>((body.size() >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each OID becomes a varbind sequence of the OID and a NULL value. The bindings follow request id,
// error status 0 and error index 0 inside a PDU tagged 0xA0. Version 0 and community "public"
// precede the PDU, and an outer sequence wraps it all.
std::vector<std::uint8_t> snmp_get_request(std::uint32_t request_id,
                                           const std::vector<std::vector<std::uint8_t>>& oids) {
  const auto append = [](std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& what) {
    to.insert(to.end(), what.begin(), what.end());
  };
  std::vector<std::uint8_t> bindings;
  for (const auto& oid : oids) {
    std::vector<std::uint8_t> binding = ber_tlv(0x06, oid);
    binding.push_back(0x05);
    binding.push_back(0x00);
    append(bindings, ber_tlv(0x30, binding));
  }
  // The request id always goes out as a four-byte big-endian INTEGER; query_host keeps it below
  // 2^31 so its top bit never makes it read as negative.
  std::vector<std::uint8_t> pdu = {0x02,
                                   0x04,
                                   static_cast<std::uint8_t>(request_id >> 24),
                                   static_cast<std::uint8_t>(request_id >> 16),
                                   static_cast<std::uint8_t>(request_id >> 8),
                                   static_cast<std::uint8_t>(request_id),
                                   0x02,
                                   0x01,
                                   0x00,
                                   0x02,
                                   0x01,
                                   0x00};
  append(pdu, ber_tlv(0x30, bindings));
  std::vector<std::uint8_t> message = {0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'};
  append(message, ber_tlv(0xA0, pdu));
  return ber_tlv(0x30, message);
}

// Walks sequence, version and community, then requires a response PDU tagged 0xA2, skips its three
// integers and reads the varbind list. Bindings whose value is not an OCTET STRING are skipped,
// and a broken binding header ends the walk but keeps the pairs found before it. Only a broken
// envelope gives nullopt.
std::optional<std::vector<SnmpPair>> parse_snmp_response(std::span<const std::uint8_t> answer) {
  if (answer.size() < 2) return std::nullopt;
  auto outer = read_header(answer);
  if (!outer || outer->tag != 0x30 || outer->length < 2) return std::nullopt;
  auto in = content(answer, *outer);
  if (!skip(in) || !skip(in)) return std::nullopt;  // version, community
  auto pdu = read_header(in);
  if (!pdu || pdu->tag != 0xA2 || pdu->length < 2) return std::nullopt;
  auto fields = content(in, *pdu);
  for (int i = 0; i < 3; ++i) {  // request id, error status, error index
    if (!skip(fields)) return std::nullopt;
  }
  auto list_header = read_header(fields);
  if (!list_header) return std::nullopt;
  auto list = content(fields, *list_header);

  std::vector<SnmpPair> pairs;
  while (list.size() >= 2) {
    auto binding = read_header(list);
    if (!binding) break;
    auto body = content(list, *binding);
    list = list.subspan(binding->header + binding->length);
    if (body.size() < 2) continue;
    auto oid = read_header(body);
    if (!oid || oid->tag != 0x06) continue;
    auto rest = body.subspan(oid->header + oid->length);
    if (rest.size() < 2) continue;
    auto value = read_header(rest);
    if (!value || value->tag != 0x04) continue;
    const auto oid_bytes = content(body, *oid);
    const auto value_bytes = content(rest, *value);
    // Values are decoded leniently and trimmed, so stray bytes in a description still leave a
    // usable string.
    std::string text(reinterpret_cast<const char*>(value_bytes.data()), value_bytes.size());
    pairs.emplace_back(std::vector<std::uint8_t>(oid_bytes.begin(), oid_bytes.end()),
                       std::string(infrastructure::text::trim_unicode(text::utf8_lossy(text))));
  }
  return pairs;
}

const std::vector<std::uint8_t>& sys_descr_oid() {
  static const std::vector<std::uint8_t> oid = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
  return oid;
}

const std::vector<std::uint8_t>& sys_name_oid() {
  static const std::vector<std::uint8_t> oid = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00};
  return oid;
}

// The SNMP name is used when it has non-blank text, otherwise "Impressora <address>". The kind is
// Zpl when the label words occur in description or name, and Pdf otherwise, including when SNMP
// gave nothing.
DiscoveredPrinter discovered_printer(Ipv4 host, std::uint16_t port,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& snmp_name) {
  DiscoveredPrinter out;
  out.host = host.to_string();
  out.port = port;
  if (snmp_name && !infrastructure::text::trim_unicode(*snmp_name).empty()) {
    out.name = *snmp_name;
  } else {
    out.name = "Impressora " + out.host;
  }
  out.description = description;
  const std::string probe = description.value_or("") + " " + snmp_name.value_or("");
  out.kind = looks_like_label_printer(probe) ? domain::PrinterKind::Zpl : domain::PrinterKind::Pdf;
  return out;
}

std::expected<Ipv4, domain::IoError> usable_local_ipv4(const asio::ip::address& address) {
  if (address.is_v4()) {
    const Ipv4 v4 = address.to_v4();
    if (!v4.is_unspecified() && (v4.to_uint() >> 24) != 127) return v4;
  }
  return std::unexpected(
      domain::IoError::make(domain::IoErrorKind::Other, "a bancada não está numa rede IPv4"));
}

// Races the connect against a probe_limit timer; the awaitable || operator finishes with whichever
// completes first and cancels the other. The result is true only for a connect that completed
// without error, and the socket is closed at once without sending anything.
awaitable<bool> probe_stream(Ipv4 host, ScanSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, settings.probe_limit);
  const tcp::endpoint target(host, settings.probe_port);
  auto connected = co_await (socket.async_connect(target, asio::as_tuple(use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(use_awaitable)));
  if (connected.index() != 0) co_return false;  // still pending at the limit
  const auto [ec] = std::get<0>(connected);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

awaitable<DiscoveredPrinter> query_host(Ipv4 host, ScanSettings settings) {
  std::optional<std::string> description;
  std::optional<std::string> snmp_name;
  // Any exception from open, bind, connect or send lands in the catch below, so this coroutine
  // always yields a record.
  try {
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    socket.open(udp::v4());
    socket.bind(udp::endpoint(Ipv4::any(), 0));
    // A connected UDP socket receives only from this host and port, so another host's reply during
    // the scan cannot land here.
    socket.connect(udp::endpoint(host, settings.snmp_port));
    // The host address doubles as request id, masked to stay a positive INTEGER; the answer's id
    // is skipped, not compared.
    const std::uint32_t request_id = as_u32(host) & 0x7FFFFFFFu;
    const auto request = snmp_get_request(request_id, {sys_descr_oid(), sys_name_oid()});
    co_await socket.async_send(asio::buffer(request), use_awaitable);

    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    asio::steady_timer timer(executor, settings.snmp_wait);
    // One wait of snmp_wait for the first datagram; when the timer wins, both values stay empty.
    auto received = co_await (socket.async_receive(asio::buffer(buffer), use_awaitable) ||
                              timer.async_wait(use_awaitable));
    if (received.index() == 0) {
      const std::size_t n = std::get<0>(received);
      if (auto pairs = parse_snmp_response(std::span(buffer.data(), n))) {
        for (const auto& [oid, value] : *pairs) {
          // The first value for each OID wins, and other OIDs in the answer are ignored.
          if (!description && oid == sys_descr_oid()) description = value;
          if (!snmp_name && oid == sys_name_oid()) snmp_name = value;
        }
      }
    }
  } catch (const std::exception&) {
    // A host that cannot be asked is listed like one that stays silent.
    description.reset();
    snmp_name.reset();
  }
  co_return discovered_printer(host, settings.probe_port, description, snmp_name);
}

namespace {

// Per-host work for for_each_host; nullopt leaves the host out of the results.
template <typename Result>
using HostWork = awaitable<std::optional<Result>> (*)(Ipv4, ScanSettings);

template <typename Shared, typename Result>
awaitable<void> lane(std::shared_ptr<Shared> shared, ScanSettings settings, HostWork<Result> work) {
  // The check and the increment of next have no suspension between them, so two lanes on the
  // strand never take the same host.
  while (shared->next < shared->hosts.size()) {
    const Ipv4 host = shared->hosts[shared->next++];
    auto result = co_await work(host, settings);
    if (result) shared->results.push_back(std::move(*result));
  }
}

// Runs `work` over every host with at most settings.in_flight operations at once; each lane
// takes the next host as soon as its previous one ends. Lanes run on one strand, so the shared
// state needs no lock.
template <typename Result>
awaitable<std::vector<Result>> for_each_host(std::vector<Ipv4> hosts, ScanSettings settings,
                                             HostWork<Result> work) {
  struct Shared {
    std::vector<Ipv4> hosts;
    std::size_t next = 0;
    std::vector<Result> results;
  };
  auto shared = std::make_shared<Shared>();
  shared->hosts = std::move(hosts);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // At least one lane even when in_flight is 0, and never more lanes than hosts. For example, 253
  // hosts with in_flight 64 give 64 lanes, while zero hosts give no lanes and an empty result.
  const std::size_t lanes =
      std::min(std::max<std::size_t>(settings.in_flight, 1), shared->hosts.size());
  using Op = decltype(asio::co_spawn(strand, std::declval<awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    ops.push_back(
        asio::co_spawn(strand, lane<Shared, Result>(shared, settings, work), asio::deferred));
  }
  if (!ops.empty()) {
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    // wait_for_all lets every lane end before the first exception found is rethrown.
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }
  // Results are in completion order, not host order.
  co_return std::move(shared->results);
}

awaitable<std::optional<Ipv4>> probe_one(Ipv4 host, ScanSettings settings) {
  const bool accepted = co_await probe_stream(host, settings);
  co_return accepted ? std::optional<Ipv4>(host) : std::nullopt;
}

// Always a value: every host that accepted the TCP probe is listed, with or without SNMP data.
awaitable<std::optional<DiscoveredPrinter>> query_one(Ipv4 host, ScanSettings settings) {
  auto record = co_await query_host(host, settings);
  co_return std::optional<DiscoveredPrinter>(std::move(record));
}

}  // namespace

awaitable<std::vector<DiscoveredPrinter>> scan_hosts(std::vector<Ipv4> hosts,
                                                     ScanSettings settings) {
  // Only hosts that accepted the TCP connect reach the SNMP phase, under the same in_flight limit.
  auto open = co_await for_each_host<Ipv4>(std::move(hosts), settings, &probe_one);
  auto found = co_await for_each_host<DiscoveredPrinter>(std::move(open), settings, &query_one);
  std::sort(found.begin(), found.end(), [](const DiscoveredPrinter& a, const DiscoveredPrinter& b) {
    return asio::ip::make_address_v4(a.host).to_uint() <
           asio::ip::make_address_v4(b.host).to_uint();
  });
  co_return found;
}

awaitable<std::expected<Ipv4, domain::IoError>> local_ipv4() {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the first failing step's error becomes the returned
  // IoError.
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(Ipv4::any(), 0), ec);
  // A UDP connect sends nothing: it only picks the route and with it the local address.
  if (!ec) socket.connect(udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(domain::IoError::from_errno(ec.value()));
  co_return usable_local_ipv4(local.address());
}

awaitable<std::expected<std::vector<DiscoveredPrinter>, domain::IoError>> scan_network() {
  auto local = co_await local_ipv4();
  if (!local) co_return std::unexpected(local.error());
  auto found = co_await scan_hosts(subnet_hosts(*local), ScanSettings{});
  co_return found;
}

}  // namespace ovra::infrastructure::printer
