// The built `ovra-agent pair` as a child process against the test cloud on 127.0.0.1, with the
// default data folder in a temp folder (ProgramData) and the vault key beside it (the test build
// of the agent): exit statuses, the printed lines byte for byte, the "Error:" texts, and the
// token only ever in the vault.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/secret/token_vault.hpp"
#include "ovra/testing/pair_lines.hpp"
#include "ovra/testing/piped_process.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "temp_files.hpp"

namespace ovra {
namespace {

namespace fs = std::filesystem;
using infrastructure::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pair_code_json;
using testing::pair_code_text;
using testing::PipedProcess;

// One limit for reading a child's line and for awaiting its end; a child still running after it
// has its group killed and timed_out set.
constexpr auto kLimit = std::chrono::seconds(20);
// Valid tokens built here and the expected "invalid token" error are both derived from the build's
// prefix.
const std::string kPrefix(build::kStationTokenPrefix);
// The agent with its vault key beside the default data folder, not in /etc/ovra.
constexpr const char* kAgent = "ovra-agent-test-vault";

// Programs are looked up in OVRA_TEST_BIN_DIR when it is set, else in the working directory.
fs::path bin_dir() {
  const char* dir = std::getenv("OVRA_TEST_BIN_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

// ovra-test-cloud as a program; its address from the first line it prints.
class CloudProgram {
 public:
  // Blocks for the cloud's first line for at most kLimit. Everything after "listening on " is the
  // address, so a line ending in "listening on X" gives X; without the marker url_ stays empty,
  // which the tests assert against before use.
  explicit CloudProgram(std::vector<std::string> args)
      : process_(bin_dir() / "ovra-test-cloud", std::move(args)) {
    const std::string marker = "listening on ";
    const auto line = process_.read_line(kLimit);
    if (line && line->find(marker) != std::string::npos) {
      url_ = line->substr(line->find(marker) + marker.size());
    }
  }
  // Asks the cloud to stop, then reaps it within kLimit; past that, wait kills its process group.
  ~CloudProgram() {
    process_.signal(SIGTERM);
    process_.wait(kLimit);
  }
  const std::string& url() const { return url_; }

 private:
  PipedProcess process_;
  std::string url_;
};

class PairBinary : public ::testing::Test {
 protected:
  // The children inherit this process's environment, so ProgramData moves the default data folder
  // into the temp folder, NO_COLOR keeps output comparable byte for byte, and clearing the
  // address, token, notify socket and proxy variables keeps the host's settings from changing what
  // the agent reads or where it connects.
  void SetUp() override {
    for (const char* program : {kAgent, "ovra-test-cloud"}) {
      ASSERT_TRUE(fs::exists(bin_dir() / program)) << program << " is missing from the build";
    }
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    for (const char* name :
         {"OVRA_API_URL", "OVRA_STATION_TOKEN", "NOTIFY_SOCKET", "http_proxy", "HTTP_PROXY",
          "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
  // Removes the variables the test sets, so later tests start without them.
  void TearDown() override {
    ::unsetenv("ProgramData");
    ::unsetenv("OVRA_API_URL");
  }

  // The child takes the environment as it is at this call, so the per-row setenv before it
  // applies; `in` goes to its standard input, then end of input.
  PipedProcess::Ended agent(const std::vector<std::string>& args, const std::string& in = "") {
    PipedProcess child(bin_dir() / kAgent, args, in);
    return child.wait(kLimit);
  }

  // With no config.toml anywhere the default data folder holds everything.
  fs::path data() const { return dir_ / "Ovra"; }
  fs::path config() const { return data() / "config.toml"; }
  fs::path token_file() const { return data() / "station.token"; }
  // Where the test build keeps it; the shipped program keeps it in /etc/ovra.
  fs::path vault_key() const { return dir_ / "OvraVault" / "vault.key"; }
  // The token is read back through the vault with the key where the test build keeps it; a load
  // error counts the same as no token.
  std::optional<std::string> stored_token() const {
    auto loaded = infrastructure::TokenVault(vault_key()).load_station_token(data());
    return loaded ? *loaded : std::nullopt;
  }

  // The exact text-mode line printed after saving, built from this fixture's paths.
  std::string saved_line() const {
    return "Token guardado em " + token_file().string() + "; configuração em " + config().string() +
           ".\n";
  }

  TempDir dir_;
};

// One run of pair and everything it must produce.
struct Row {
  std::string name;
  std::vector<std::string> args;
  std::string in;
  std::optional<std::string> api_url_env;  // OVRA_API_URL for this run
  // Expected exit code.
  int status;
  std::optional<std::string> out;  // exact; nothing: not compared (log lines mixed in)
  std::string err;                 // exact, or its beginning when it ends with "…"
  // Token the vault must hold afterwards; left empty, the vault must hold none. station_name is
  // checked only when a token is expected.
  std::optional<std::string> stored{};
  std::string station_name{};
};

// The approve cloud answers one poll "pending" before approving; the expire cloud lets the code
// expire.
TEST_F(PairBinary, ExitStatusesLinesAndErrorsOfPair) {
  CloudProgram approve({"--pairing", "approve", "--pending-polls", "1"});
  CloudProgram expire({"--pairing", "expire"});
  ASSERT_FALSE(approve.url().empty());
  ASSERT_FALSE(expire.url().empty());
  const std::string token_a = kPrefix + "bulk-token-a";
  const std::string token_b = kPrefix + "bulk-token-b";
  const std::string hint =
      "Reinicie o serviço (`ovra-agent stop` e `ovra-agent start`) ou rode `ovra-agent "
      "install`.\n";
  // Keys are in alphabetical order, and the line must match in that order.
  const std::string approved_json = R"({"config_path":")" + config().string() +
                                    R"(","event":"approved","station_id":"st_paired",)"
                                    R"("station_name":"Balcão","token_path":")" +
                                    token_file().string() + "\"}\n";
  // The same error is expected for a wrong prefix, a token too short, and empty standard input.
  const std::string invalid = "Error: token de estação inválido: esperado " + kPrefix + "...\n";

  // The "empty address" row sets OVRA_API_URL to an empty string rather than unsetting it, and
  // checks only the start of its error. The standard-input row surrounds the token with spaces and
  // a line feed, yet the vault must hold it bare.
  const std::vector<Row> rows = {
      {"code, text",
       {"pair", "--api-url", approve.url(), "--name", "Caixa 1"},
       "",
       {},
       0,
       pair_code_text() + "Pareado como \"Balcão\" (st_paired).\n" + saved_line() + hint,
       "",
       "ovstn_paired_token",
       "Balcão"},
      {"code, json, address from the environment, no logs on the console",
       {"pair", "--json", "--log-level", "trace"},
       "",
       approve.url(),
       0,
       pair_code_json() + approved_json,
       "",
       "ovstn_paired_token",
       "Balcão"},
      {"code, trace logs",
       {"pair", "--api-url", approve.url(), "--log-level", "trace"},
       "",
       {},
       0,
       std::nullopt,
       "",
       "ovstn_paired_token",
       "Balcão"},
      {"code expired",
       {"pair", "--api-url", expire.url()},
       "",
       {},
       1,
       pair_code_text(),
       "Error: o código expirou antes de ser aprovado\n"},
      {"service unreachable",
       {"pair", "--json", "--api-url", "http://127.0.0.1:1/"},
       "",
       {},
       1,
       "",
       "Error: rede: error sending request for url (http://127.0.0.1:1/agent/pair/start)\n"},
      {"empty address from the environment", {"pair"}, "", "", 1, "", "Error: rede: …"},
      {"token, json",
       {"pair", "--token", token_a, "--name", "Caixa 2", "--json", "--api-url", approve.url()},
       "",
       {},
       0,
       R"({"config_path":")" + config().string() +
           R"(","event":"save","station_name":"Caixa 2","token_path":")" + token_file().string() +
           "\"}\n",
       "",
       token_a,
       "Caixa 2"},
      {"token from standard input, trace logs",
       {"pair", "--token", "-", "--name", "Caixa 3", "--log-level", "trace", "--api-url",
        approve.url()},
       "  " + token_b + "\n",
       {},
       0,
       saved_line(),
       "",
       token_b,
       "Caixa 3"},
      {"token with another prefix",
       {"pair", "--token", "xxxxx_" + token_a},
       "",
       {},
       1,
       "",
       invalid},
      {"token too short", {"pair", "--token", kPrefix + "abcde", "--json"}, "", {}, 1, "", invalid},
      {"empty standard input", {"pair", "--token", "-"}, "", {}, 1, "", invalid},
  };
  // Each row starts without a data folder, so a token or config from the row before cannot carry
  // over; the vault key lives outside data() and stays.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data());
    if (row.api_url_env) {
      ::setenv("OVRA_API_URL", row.api_url_env->c_str(), 1);
    } else {
      ::unsetenv("OVRA_API_URL");
    }
    // timed_out and signal are checked first, so a hung or crashed agent fails plainly; on a wrong
    // code both outputs are printed.
    const auto ran = agent(row.args, row.in);
    EXPECT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.signal, 0);
    EXPECT_EQ(ran.code, row.status) << ran.out << ran.err;
    if (row.out) {
      EXPECT_EQ(ran.out, *row.out);
    }
    // The ellipsis is three bytes in UTF-8, so dropping them turns "Error: rede: …" into the
    // prefix "Error: rede: ".
    if (row.err.ends_with("…")) {
      EXPECT_THAT(ran.err, ::testing::StartsWith(row.err.substr(0, row.err.size() - 3)));
    } else {
      EXPECT_EQ(ran.err, row.err);
    }
    EXPECT_EQ(stored_token(), row.stored);
    if (row.stored) {
      auto saved = infrastructure::read_config_file(config());
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->station_name, row.station_name);
      // Successful rows point at the approve cloud by flag or environment, so the saved address is
      // the environment value when given, else its URL.
      EXPECT_EQ(saved->api_url, row.api_url_env.value_or(approve.url()));
      // What the service reads at its next start: the token from the vault.
      ::unsetenv("OVRA_API_URL");
      // Executable folder, whether running as root, the vault key path and the current
      // environment.
      const infrastructure::ConfigLoadContext context{infrastructure::exe_dir(), ::geteuid() == 0,
                                                      vault_key(), infrastructure::process_env()};
      auto next_start = infrastructure::config_load(std::nullopt, context);
      ASSERT_TRUE(next_start);
      // Store means the token came from the vault, not from a file or the environment.
      EXPECT_EQ(next_start->token_source, infrastructure::TokenSource::Store);
      EXPECT_EQ(next_start->config.station_token, *row.stored);
    }
    // The token is in the vault only: never printed, logged, or written in the clear.
    for (const std::string& secret :
         {std::string("ovstn_paired_token"), std::string("device-secret-xyz"), token_a, token_b}) {
      EXPECT_THAT(ran.out, Not(HasSubstr(secret)));
      EXPECT_THAT(ran.err, Not(HasSubstr(secret)));
      for (const fs::path& file : {config(), token_file()}) {
        EXPECT_THAT(infrastructure::testing::read_file(file), Not(HasSubstr(secret)));
      }
    }
  }
}

// A folder where config.toml belongs makes the save fail, yet the vault already holds the token,
// so the token is stored before the config is written; stdout carries only the code event.
TEST_F(PairBinary, AConfigurationThatCannotBeSavedFailsAfterTheTokenIsStored) {
  CloudProgram approve({"--pairing", "approve"});
  fs::create_directories(config());  // a folder where config.toml should be
  const auto ran = agent({"pair", "--json", "--api-url", approve.url()});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, pair_code_json());
  EXPECT_THAT(ran.err, ::testing::StartsWith("Error: falha ao gravar: "));
  EXPECT_EQ(stored_token(), "ovstn_paired_token");

  // A config.toml that does not parse: the defaults stand in, and the same file cannot take the
  // new address, so the token is stored and the command fails.
  fs::remove_all(data());
  fs::create_directories(data());
  // A line that does not parse as TOML.
  infrastructure::testing::write_file(config(), "api_url = = \"x\"\n");
  const std::string token = kPrefix + "bulk-token-c";
  const auto saved = agent({"pair", "--token", token});
  EXPECT_EQ(saved.code, 1);
  EXPECT_EQ(saved.out, "");
  EXPECT_THAT(saved.err, ::testing::StartsWith("Error: falha ao gravar: "));
  // The error text never carries the token.
  EXPECT_THAT(saved.err, Not(HasSubstr(token)));
  EXPECT_EQ(stored_token(), token);
}

// StayPending keeps every poll pending, so the agent waits until it is interrupted.
TEST_F(PairBinary, CtrlCWhileWaitingCancelsAndARefusedCodeEndsThePairing) {
  testing::TestCloud cloud;
  cloud.set_pairing(testing::PairingScript{.end = testing::PairingScript::End::StayPending});
  {
    PipedProcess child(bin_dir() / kAgent, {"pair", "--json", "--api-url", cloud.base_url()});
    // read_line strips the line feed, so one is added back; value_or makes a missing line a plain
    // mismatch.
    EXPECT_EQ(child.read_line(kLimit).value_or("") + "\n", pair_code_json());
    // The first poll goes out once Ctrl+C is caught.
    ASSERT_TRUE(
        cloud.wait_until([&] { return !cloud.requests_to("POST", "/agent/pair/poll").empty(); }));
    // The agent must catch SIGINT and exit with code 1, not die by the signal.
    child.signal(SIGINT);
    const auto ran = child.wait(kLimit);
    EXPECT_EQ(ran.signal, 0);
    EXPECT_EQ(ran.code, 1);
    // Empty because read_line already took the code line; out holds only what was left unread.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Error: pareamento cancelado\n");
    EXPECT_FALSE(fs::exists(token_file()));
  }

  // The default script approves, but the one scripted 403 on the next poll comes before that
  // behaviour.
  cloud.set_pairing(testing::PairingScript{});
  cloud.script("POST", "/agent/pair/poll", testing::Reply{.status = 403, .body = "negado"}, 1);
  auto ran = agent({"pair", "--api-url", cloud.base_url()});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, pair_code_text());
  EXPECT_EQ(ran.err, "Error: servidor respondeu 403: negado\n");

  // A failing start hands out no code, so in JSON mode nothing reaches standard output.
  cloud.script("POST", "/agent/pair/start", testing::Reply{.status = 500, .body = "fora"}, 1);
  ran = agent({"pair", "--json", "--api-url", cloud.base_url()});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: servidor respondeu 500: fora\n");
  EXPECT_FALSE(fs::exists(token_file()));
}

}  // namespace
}  // namespace ovra
