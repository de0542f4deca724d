/*
 * Converts between TOML text and Config. config_from_toml parses with toml++ and maps each known
 * key onto Config, ignoring others and filling absent keys from config_default. It reports type
 * and range errors with line and column, never quoting station_token's value. config_to_toml
 * writes the fields back in a fixed order, choosing for each string the simplest quoting that
 * keeps it exact. The default and former API base URLs come from build-time macros.
 */
#include "ovra/infrastructure/config/config_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ovra/domain/utf8.hpp"
#include "text/unicode.hpp"

#ifndef OVRA_DEFAULT_API_URL
#error "OVRA_DEFAULT_API_URL must be set by the build"
#endif
#ifndef OVRA_FORMER_API_URL
#error "OVRA_FORMER_API_URL must be set by the build"
#endif

namespace ovra::infrastructure {

using domain::Config;
using domain::NetworkPrinterConfig;
using domain::PrintersConfig;

// Both values are fixed at build time; the build fails if either macro is missing.
std::string_view default_api_base_url() { return OVRA_DEFAULT_API_URL; }
std::string_view former_api_base_url() { return OVRA_FORMER_API_URL; }

// One byte less than the buffer is passed, so a truncated name still ends on the zeroed last byte.
// An error, an empty name or a non-UTF-8 name falls back to "estacao".
std::string default_station_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "estacao";
  const std::string_view host(name);
  if (host.empty() || !text::is_valid_utf8(host)) return "estacao";
  return std::string(host);
}

// The token starts empty so that the environment or vault can fill it. Fields not set here keep
// Config's default-constructed values.
Config config_default() {
  Config config;
  config.api_url = std::string(default_api_base_url());
  config.station_token.clear();
  config.station_name = default_station_name();
  config.poll_interval_secs = 15;
  config.log_level = "info";
  return config;
}

Config clone_config(const Config& config) { return config; }

// The kind given to a printer entry that does not name one.
std::string_view default_network_printer_kind() { return "zpl"; }

// ---- reading ----

namespace {

template <typename T>
using Read = std::expected<T, TomlError>;

// Reports the start position of the region.
std::unexpected<TomlError> error_at(const toml::source_region& where, std::string_view what) {
  return std::unexpected(TomlError{fmt::format("TOML parse error at line {}, column {}: {}",
                                               where.begin.line, where.begin.column, what)});
}

// How a value is named in "invalid type" messages. The token's value is never repeated.
std::string describe(const toml::node& node, bool show_value) {
  // Dates, times, tables and arrays are named by kind only. Scalars include their value unless
  // show_value is false.
  switch (node.type()) {
    case toml::node_type::string:
      if (!show_value) return "string";
      return fmt::format("string {}", text::quoted_name(node.as_string()->get()));
    case toml::node_type::integer:
      if (!show_value) return "integer";
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      if (!show_value) return "floating point";
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      if (!show_value) return "boolean";
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "value";
  }
}

std::unexpected<TomlError> invalid_type(const toml::node& node, std::string_view expected,
                                        bool show_value = true) {
  return error_at(node.source(), fmt::format("invalid type: {}, expected {}",
                                             describe(node, show_value), expected));
}

// Callers pass show_value false for station_token, so a wrongly typed token is never echoed.
[[nodiscard]] Read<std::string> read_string(const toml::node& node, bool show_value = true) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string", show_value);
}

// Refuses negatives and values above max. name states the expected type in both messages: port
// 70000 gives "invalid value: integer `70000`, expected u16".
[[nodiscard]] Read<std::int64_t> read_integer(const toml::node& node, std::int64_t max,
                                              std::string_view name) {
  const auto* i = node.as_integer();
  if (i == nullptr) return invalid_type(node, name);
  if (i->get() < 0 || i->get() > max) {
    return error_at(node.source(),
                    fmt::format("invalid value: integer `{}`, expected {}", i->get(), name));
  }
  return i->get();
}

[[nodiscard]] Read<std::uint16_t> read_port(const toml::node& node) {
  auto value = read_integer(node, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!value) return std::unexpected(value.error());
  // The range check above keeps the value within 0..65535 before the cast.
  return static_cast<std::uint16_t>(*value);
}

constexpr std::string_view kEntryRecord = "struct NetworkPrinterConfig";

// Accepts a table, or an array [name, host, port?, kind?]. Port defaults to 9100 and kind to
// default_network_printer_kind.
[[nodiscard]] Read<NetworkPrinterConfig> read_entry(const toml::node& node) {
  NetworkPrinterConfig entry;
  entry.port = 9100;
  entry.kind = std::string(default_network_printer_kind());
  if (const auto* table = node.as_table()) {
    const toml::node* name = table->get("name");
    const toml::node* host = table->get("host");
    const toml::node* port = table->get("port");
    const toml::node* kind = table->get("kind");
    // Present fields are type-checked before the missing-field checks, so a wrongly typed host is
    // reported even when name is absent.
    if (name != nullptr) {
      auto v = read_string(*name);
      if (!v) return std::unexpected(v.error());
      entry.name = std::move(*v);
    }
    if (host != nullptr) {
      auto v = read_string(*host);
      if (!v) return std::unexpected(v.error());
      entry.host = std::move(*v);
    }
    if (port != nullptr) {
      auto v = read_port(*port);
      if (!v) return std::unexpected(v.error());
      entry.port = *v;
    }
    if (kind != nullptr) {
      auto v = read_string(*kind);
      if (!v) return std::unexpected(v.error());
      entry.kind = std::move(*v);
    }
    if (name == nullptr) return error_at(table->source(), "missing field `name`");
    if (host == nullptr) return error_at(table->source(), "missing field `host`");
    return entry;
  }
  if (const auto* array = node.as_array()) {
    // Elements beyond the fourth are ignored.
    if (array->size() < 2) {
      return error_at(array->source(), fmt::format("invalid length {}, expected {} with 4 elements",
                                                   array->size(), kEntryRecord));
    }
    auto name = read_string(*array->get(0));
    if (!name) return std::unexpected(name.error());
    auto host = read_string(*array->get(1));
    if (!host) return std::unexpected(host.error());
    entry.name = std::move(*name);
    entry.host = std::move(*host);
    if (array->size() > 2) {
      auto port = read_port(*array->get(2));
      if (!port) return std::unexpected(port.error());
      entry.port = *port;
    }
    if (array->size() > 3) {
      auto kind = read_string(*array->get(3));
      if (!kind) return std::unexpected(kind.error());
      entry.kind = std::move(*kind);
    }
    return entry;
  }
  return invalid_type(node, kEntryRecord);
}

// Stops at the first bad entry and returns its error.
[[nodiscard]] Read<std::vector<NetworkPrinterConfig>> read_network(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<NetworkPrinterConfig> list;
  list.reserve(array->size());
  for (const toml::node& element : *array) {
    auto entry = read_entry(element);
    if (!entry) return std::unexpected(entry.error());
    list.push_back(std::move(*entry));
  }
  return list;
}

// Accepts a table with a network key, or an array whose first element is taken as the network
// list. An empty array, or a table without network, gives an empty list.
[[nodiscard]] Read<PrintersConfig> read_printers(const toml::node& node) {
  PrintersConfig printers;
  const toml::node* network = nullptr;
  if (const auto* table = node.as_table()) {
    network = table->get("network");
  } else if (const auto* array = node.as_array()) {
    if (!array->empty()) network = array->get(0);
  } else {
    return invalid_type(node, "struct PrintersConfig");
  }
  if (network != nullptr) {
    auto list = read_network(*network);
    if (!list) return std::unexpected(list.error());
    printers.network = std::move(*list);
  }
  return printers;
}

// Reads the string at `key` into `out` when present.
template <typename Out>
[[nodiscard]] std::expected<void, TomlError> read_optional_string(const toml::table& root,
                                                                  std::string_view key, Out& out) {
  // Out is an optional string or path. An absent key leaves out unchanged.
  const toml::node* node = root.get(key);
  if (node == nullptr) return {};
  auto value = read_string(*node, key != "station_token");
  if (!value) return std::unexpected(value.error());
  out = Out(std::move(*value));
  return {};
}

[[nodiscard]] Read<Config> read_config(const toml::table& root) {
  std::optional<std::string> api_url, station_token, station_name, log_level, ipc_path;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::filesystem::path> data_dir, sumatra_path;
  std::optional<PrintersConfig> printers;

  // The order of these pairs decides which error is reported when several keys are wrong.
  for (auto [key, out] :
       {std::pair{"api_url", &api_url}, std::pair{"station_token", &station_token},
        std::pair{"station_name", &station_name}, std::pair{"log_level", &log_level},
        std::pair{"ipc_path", &ipc_path}}) {
    if (auto done = read_optional_string(root, key, *out); !done) {
      return std::unexpected(done.error());
    }
  }
  for (auto [key, out] :
       {std::pair{"data_dir", &data_dir}, std::pair{"sumatra_path", &sumatra_path}}) {
    if (auto done = read_optional_string(root, key, *out); !done) {
      return std::unexpected(done.error());
    }
  }
  // Accepts 0 up to the int64 maximum. A 0 here later becomes 1 second in poll_interval.
  if (const toml::node* node = root.get("poll_interval_secs")) {
    auto value = read_integer(*node, std::numeric_limits<std::int64_t>::max(), "u64");
    if (!value) return std::unexpected(value.error());
    poll_interval_secs = static_cast<std::uint64_t>(*value);
  }
  if (const toml::node* node = root.get("printers")) {
    auto value = read_printers(*node);
    if (!value) return std::unexpected(value.error());
    printers = std::move(*value);
  }

  // Missing keys take the defaults, computed once per reading.
  Config defaults = config_default();
  Config config;
  config.api_url = api_url ? std::move(*api_url) : std::move(defaults.api_url);
  config.station_token =
      station_token ? std::move(*station_token) : std::move(defaults.station_token);
  config.station_name = station_name ? std::move(*station_name) : std::move(defaults.station_name);
  config.poll_interval_secs = poll_interval_secs.value_or(defaults.poll_interval_secs);
  config.log_level = log_level ? std::move(*log_level) : std::move(defaults.log_level);
  config.data_dir = std::move(data_dir);
  config.sumatra_path = std::move(sumatra_path);
  config.ipc_path = std::move(ipc_path);
  // Without a printers key, the default printers are kept.
  config.printers = printers ? std::move(*printers) : std::move(defaults.printers);
  return config;
}

}  // namespace

// toml++ parse errors keep their position. Any other exception gives a message without one.
std::expected<Config, TomlError> config_from_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return error_at(e.source(), e.description());
  } catch (const std::exception& e) {
    return std::unexpected(TomlError{fmt::format("TOML parse error: {}", e.what())});
  }
  return read_config(root);
}

// ---- writing ----

namespace {

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Code points of UTF-8 text; a malformed byte comes through as itself.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s) {
  std::vector<std::pair<char32_t, std::string_view>> out;
  for (std::size_t i = 0; i < s.size();) {
    const domain::utf8::Decoded d = domain::utf8::decode(s, i);
    const std::size_t len = d.valid ? d.length : 1;
    const char32_t cp = d.valid ? d.code_point : static_cast<unsigned char>(s[i]);
    out.emplace_back(cp, s.substr(i, len));
    i += len;
  }
  return out;
}

// Uses plain double quotes when nothing needs escaping. Uses single-quoted literal form when the
// only issue is a backslash with no single quote present, so a\b becomes 'a\b'. Otherwise escapes
// into a double-quoted string.
std::string toml_string(std::string_view s) {
  const auto cps = code_points(s);
  bool has_control = false;
  for (const auto& [cp, bytes] : cps) has_control = has_control || is_control(cp);
  const bool has_backslash = s.find('\\') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const bool has_single = s.find('\'') != std::string_view::npos;

  if (!has_control && !has_backslash && !has_double) return fmt::format("\"{}\"", s);
  if (!has_control && has_backslash && !has_single) return fmt::format("'{}'", s);

  std::string out = "\"";
  for (const auto& [cp, bytes] : cps) {
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        } else {
          out += bytes;
        }
    }
  }
  out += '"';
  return out;
}

// A path whose native bytes are not valid UTF-8 is refused rather than written as text that could
// not be read back.
[[nodiscard]] std::expected<std::string, TomlError> path_string(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!text::is_valid_utf8(native)) {
    return std::unexpected(TomlError{"path contains invalid UTF-8 characters"});
  }
  return toml_string(native);
}

}  // namespace

// Absent paths and ipc_path are omitted. Each printer is written as its own [[printers.network]]
// table, with port and kind always explicit.
std::expected<std::string, TomlError> config_to_toml(const Config& config) {
  std::string out;
  const auto line = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  line("api_url", toml_string(config.api_url));
  line("station_token", toml_string(config.station_token));
  line("station_name", toml_string(config.station_name));
  line("poll_interval_secs", std::to_string(config.poll_interval_secs));
  line("log_level", toml_string(config.log_level));
  for (const auto& [key, value] :
       {std::pair{"data_dir", &config.data_dir}, std::pair{"sumatra_path", &config.sumatra_path}}) {
    if (!*value) continue;
    auto written = path_string(**value);
    if (!written) return std::unexpected(written.error());
    line(key, *written);
  }
  if (config.ipc_path) line("ipc_path", toml_string(*config.ipc_path));

  // An empty list is written as an explicit empty array, so the [printers] table still appears.
  if (config.printers.network.empty()) {
    out += "\n[printers]\nnetwork = []\n";
  }
  for (const auto& entry : config.printers.network) {
    out += "\n[[printers.network]]\n";
    line("name", toml_string(entry.name));
    line("host", toml_string(entry.host));
    line("port", std::to_string(entry.port));
    line("kind", toml_string(entry.kind));
  }
  return out;
}

}  // namespace ovra::infrastructure
