/*
 * Tests reading and writing the agent's Config as TOML: config_from_toml turns text into either a
 * Config or an error with a message, and config_to_toml turns a Config back into text. The cases
 * check that empty text gives config_default, that writing follows a fixed layout with optional
 * keys only when set and printers last, and that every string survives a write and a read. They
 * also check that wrong types, bad lengths and duplicate keys fail with a message naming the line
 * or the expected type.
 */
#include "ovra/infrastructure/config/config_toml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovra::infrastructure {
namespace {

using domain::Config;
using domain::NetworkPrinterConfig;

// Empty text must equal config_default in every field, and the checks on a 15-second poll interval
// and "info" log level pin those defaults.
TEST(ConfigToml, EmptyTextReadsAsDefaults) {
  auto config = config_from_toml("");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->api_url, default_api_base_url());
  EXPECT_TRUE(default_api_base_url().starts_with("https://"));
  EXPECT_EQ(config->station_token, "");
  EXPECT_EQ(config->station_name, default_station_name());
  EXPECT_FALSE(config->station_name.empty());
  EXPECT_EQ(config->poll_interval_secs, 15u);
  EXPECT_EQ(config->log_level, "info");
  EXPECT_FALSE(config->data_dir || config->sumatra_path || config->ipc_path);
  EXPECT_TRUE(config->printers.network.empty());
  EXPECT_EQ(*config, config_default());
}

TEST(ConfigToml, WritesTheFixedTextAndReadsItBack) {
  Config config = config_default();
  config.station_name = "Balcão 1";
  config.station_token = "tok";
  const std::string head = "api_url = \"" + std::string(default_api_base_url()) +
                           "\"\n"
                           "station_token = \"tok\"\n"
                           "station_name = \"Balcão 1\"\n"
                           "poll_interval_secs = 15\n"
                           "log_level = \"info\"\n";
  // With every optional field unset, the writer emits only the five fixed keys, a blank line, and
  // a printers table holding network = [].
  EXPECT_EQ(config_to_toml(config).value(), head + "\n[printers]\nnetwork = []\n");

  config.data_dir = std::filesystem::path("/var/lib/outra");
  config.sumatra_path = std::filesystem::path("C:\\Tools\\leitor-pdf.exe");
  // An empty ipc_path still counts as set, so it is written as ipc_path = "" rather than left out.
  config.ipc_path = "";
  // The second printer keeps port 0 and the upper-case kind, showing the writer changes neither.
  config.printers.network = {NetworkPrinterConfig{"Zebra", "10.0.0.5", 9100, "zpl"},
                             NetworkPrinterConfig{"Laser", "laser.local", 0, "PDF"}};
  const std::string text = config_to_toml(config).value();
  // The path with backslashes is written as a single-quoted literal string, so it needs no
  // escaping, and each printer gets its own [[printers.network]] block.
  EXPECT_EQ(text, head +
                      "data_dir = \"/var/lib/outra\"\n"
                      "sumatra_path = 'C:\\Tools\\leitor-pdf.exe'\n"
                      "ipc_path = \"\"\n"
                      "\n[[printers.network]]\n"
                      "name = \"Zebra\"\nhost = \"10.0.0.5\"\nport = 9100\nkind = \"zpl\"\n"
                      "\n[[printers.network]]\n"
                      "name = \"Laser\"\nhost = \"laser.local\"\nport = 0\nkind = \"PDF\"\n");
  // Reading the written text must give back the same Config, including the optional fields and the
  // printer list.
  auto back = config_from_toml(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, config);
}

// Each string holds quotes, backslashes, control bytes or non-ASCII text, and must come back
// unchanged in a name, the ipc path and a path, whichever quoting the writer picks.
TEST(ConfigToml, AnyTextSurvivesTheWriterAndReader) {
  const std::string texts[] = {
      "plain",    "aspas \"duplas\"", "C:\\dir\\it's", "tab\there",     "line\nbreak\r",
      "\x01\x7f", "uni\u0085code",    "ünïcödé ✓",     "back\\slash\"", "'single'",
  };
  for (const auto& s : texts) {
    Config config = config_default();
    config.station_name = s;
    config.ipc_path = s;
    config.sumatra_path = std::filesystem::path(s);
    auto text = config_to_toml(config);
    ASSERT_TRUE(text);
    auto back = config_from_toml(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().message;
    EXPECT_EQ(*back, config) << *text;
  }
}

// The byte 0xFF is not valid UTF-8, so writing fails with this fixed message instead of returning
// text.
TEST(ConfigToml, WritingAPathThatIsNotUtf8Fails) {
  Config config = config_default();
  config.data_dir = std::filesystem::path("/tmp/\xff");
  auto text = config_to_toml(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

// A printer may be a table or a positional array of name, host, port and kind. A missing port and
// kind fall back to 9100 and "zpl", and extra keys or array elements are dropped.
TEST(ConfigToml, AcceptsEveryFormOfTheRecords) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<NetworkPrinterConfig> network;
  };
  const std::vector<NetworkPrinterConfig> one = {{"A", "h", 9100, "zpl"}};
  const Case cases[] = {
      {"no printers", "station_name = 'x'", {}},
      {"printers without network", "[printers]\nother = 1", {}},
      {"inline tables", "printers = { network = [ { name = 'A', host = 'h' } ] }", one},
      {"array of tables", "[[printers.network]]\nname = 'A'\nhost = 'h'\nextra = [1, {a = 2}]",
       one},
      {"printers as array", "printers = [[{ name = 'A', host = 'h' }]]", one},
      {"empty printers array", "printers = []", {}},
      {"entry as array", "printers = { network = [['A', 'h']] }", one},
      {"entry array with extra elements",
       "printers = { network = [['A', 'h', 1, 'PDF', true, 3.5]] }",
       {{"A", "h", 1, "PDF"}}},
      {"port 0 and kind kept as written",
       "[[printers.network]]\nname = 'A'\nhost = 'h'\nport = 0\nkind = 'PDF'",
       {{"A", "h", 0, "PDF"}}},
  };
  for (const auto& c : cases) {
    auto config = config_from_toml(c.text);
    ASSERT_TRUE(config) << c.name << ": " << config.error().message;
    EXPECT_EQ(config->printers.network, c.network) << c.name;
  }
}

// Key names are case-sensitive, so API_URL and Poll_Interval_Secs are ignored as unknown keys, as
// is the nested unknown table. A poll interval of 0 is accepted, and an empty sumatra_path is kept
// as set.
TEST(ConfigToml, KeysMatchExactlyAndUnknownOnesAreIgnored) {
  auto config = config_from_toml(
      "API_URL = 'http://x'\nPoll_Interval_Secs = 'no'\nunknown = { deep = [1, 2] }\n"
      "poll_interval_secs = 0\nsumatra_path = ''\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->api_url, default_api_base_url());
  EXPECT_EQ(config->poll_interval_secs, 0u);
  ASSERT_TRUE(config->sumatra_path.has_value());
  EXPECT_EQ(*config->sumatra_path, std::filesystem::path(""));
  EXPECT_TRUE(config_to_toml(*config)->find("sumatra_path = \"\"\n") != std::string::npos);
}

// Both fragments of a case must appear in the error message, and an empty fragment always matches.
TEST(ConfigToml, RejectsWrongValuesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* fragments[2];
  };
  const Case cases[] = {
      {"station_name = 'a'\n[[printers.network]]\nname = 'A'\nhost = 'h'\nport = 70000",
       {"line 5", "expected u16"}},
      {"poll_interval_secs = -1", {"line 1", "expected u64"}},
      {"poll_interval_secs = '15'", {"invalid type: string \"15\"", "u64"}},
      {"poll_interval_secs = 1.5", {"floating point", "u64"}},
      {"api_url = 5", {"integer `5`", "expected a string"}},
      {"station_token = true", {"boolean", "a string"}},
      {"log_level = 1979-05-27T07:32:00Z", {"datetime", "a string"}},
      {"data_dir = ['x']", {"sequence", "a string"}},
      {"[[printers.network]]\nname = 'A'", {"missing field `host`", "line 1"}},
      {"printers = { network = [ { host = 'h' } ] }", {"missing field `name`", ""}},
      {"printers = { network = [['A']] }",
       {"invalid length 1", "struct NetworkPrinterConfig with 4 elements"}},
      {"printers = { network = ['A'] }", {"string \"A\"", "struct NetworkPrinterConfig"}},
      {"printers = 'x'", {"string \"x\"", "struct PrintersConfig"}},
      {"printers = { network = 3 }", {"integer `3`", "a sequence"}},
      {"api_url = 'a'\napi_url = 'b'", {"line 2", "api_url"}},
      {"station_name = \"unterminated", {"line 1", ""}},
  };
  for (const auto& c : cases) {
    auto config = config_from_toml(c.text);
    ASSERT_FALSE(config) << c.text;
    for (const char* fragment : c.fragments) {
      EXPECT_NE(config.error().message.find(fragment), std::string::npos)
          << c.text << " -> " << config.error().message;
    }
  }
}

// Renaming the copy's printer must leave the original's name unchanged, so the copy made by
// clone_config does not share the printer list with the original.
TEST(ConfigDefaults, CloneIsDeepAndKindDefaultIsZpl) {
  EXPECT_EQ(default_network_printer_kind(), "zpl");
  Config config = config_default();
  config.printers.network.push_back({"A", "h", 9100, "zpl"});
  Config copy = clone_config(config);
  copy.printers.network[0].name = "B";
  EXPECT_EQ(config.printers.network[0].name, "A");
}

}  // namespace
}  // namespace ovra::infrastructure
