// The built ovra-agent run as a child process: exit statuses and texts of its command line.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cli_test_support.hpp"
#include "gtest/gtest.h"
#include "ovra/build_info.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/presentation/service/service_host.hpp"
#include "ovra/testing/test_cloud.hpp"

namespace ovra::presentation {
namespace {

using testing::TempDir;
using testing::write_file;

// Uses the folder in OVRA_TEST_BIN_DIR when it is set, else the working folder:
// OVRA_TEST_BIN_DIR=/b/out gives /b/out/ovra-agent. The doctor test expects ovra-pdf-print to sit
// in this same folder.
std::filesystem::path agent_binary() {
  const char* dir = std::getenv("OVRA_TEST_BIN_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / "ovra-agent";
}

// Each test gets a fresh temporary folder, and the variables the program reads are set in this
// process before any child is started.
class CliBinary : public ::testing::Test {
 protected:
  // NOTIFY_SOCKET, OVRA_API_URL and OVRA_STATION_TOKEN are removed so values from the shell that
  // runs the tests cannot change what the table expects. NO_COLOR=1 asks the program for plain
  // text, so the exact-prefix checks are not thrown off by colour codes.
  void SetUp() override {
    // The program comes with the build: one missing is a broken build, not a test to skip.
    ASSERT_TRUE(std::filesystem::exists(agent_binary()))
        << agent_binary().string() << " is missing from the build";
    // The default data folder and the spooler point into the test's folder.
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    ::setenv("CUPS_SERVER", (dir_ / "no-cups.sock").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("OVRA_API_URL");
    ::unsetenv("OVRA_STATION_TOKEN");
    write_file(dir_ / "config.toml",
               "api_url = \"http://127.0.0.1:9\"\n"
               "station_token = \"ovstn_test\"\n"
               "station_name = \"Teste\"\n"
               "log_level = \"error\"\n"
               "data_dir = \"" +
                   (dir_ / "data").string() +
                   "\"\n"
                   "\n[[printers.network]]\n"
                   "name = \"Zebra\"\nhost = \"127.0.0.1\"\nport = 1\nkind = \"zpl\"\n");
  }
  // NOTIFY_SOCKET is cleared again because the notify test sets it partway through. NO_COLOR and
  // the OVRA_* variables are left as SetUp left them.
  void TearDown() override {
    ::unsetenv("ProgramData");
    ::unsetenv("CUPS_SERVER");
    ::unsetenv("NOTIFY_SOCKET");
  }

  // A child that cannot be started becomes an exception, so the test fails loudly instead of
  // reading empty streams. A non-zero exit status is not an error here: it comes back in code.
  infrastructure::ProgramRun agent(const std::vector<std::string>& args) {
    auto ran = infrastructure::run_program(agent_binary(), args);
    if (!ran) throw std::runtime_error(ran.error().to_string());
    return *ran;
  }
  std::string config() const { return (dir_ / "config.toml").string(); }

  TempDir dir_;
};

// One row of the table: the arguments, the expected exit status, and the text each stream must
// start with.
struct Line {
  std::vector<std::string> args;
  // As the table uses it: 0 means success, 2 means the parser rejected the line, and 1 means a
  // command failed while it ran.
  int status;
  std::string out_starts;  // standard output begins with this ("" : nothing is printed)
  std::string err_starts;  // standard error begins with this ("" : nothing is printed)
};

// Each row starts a new child process. Rows with status 2 must be rejected before any command
// runs. Rows with status 1 get through the parser and fail inside the command, with "Error: "
// where the parser writes "error: ".
TEST_F(CliBinary, ExitStatusesAndTextsOfTheCommandLine) {
  // Must match exactly, trailing newline included, because --version and -V print nothing else.
  const std::string version = "ovra-agent " + std::string(build::kVersion) + "\n";
  const std::string config = this->config();
  // Options after a subcommand are checked against that subcommand: "--version" after test,
  // printers or help is rejected. "printers -V" is reported as '--version', so both spellings show
  // under the long name.
  const std::vector<Line> lines = {
      {{}, 2, "", "Agente de impressão do Ovra\nUsage: ovra-agent"},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--help"}, 0, "Agente de impressão do Ovra\nUsage: ovra-agent", ""},
      {{"-h"}, 0, "Agente de impressão do Ovra\nUsage: ovra-agent", ""},
      {{"help"}, 0, "Agente de impressão do Ovra\nUsage: ovra-agent", ""},
      {{"help", "test"}, 0, "Imprime uma página de teste\nUsage: ovra-agent test", ""},
      {{"pair", "--help"}, 0, "Pareia esta estação", ""},
      {{"bogus"}, 2, "", "error: "},
      {{"--bogus"}, 2, "", "error: "},
      {{"--config", config}, 2, "", "error: a subcommand is required"},
      {{"test"}, 2, "", "error: PRINTER is required"},
      {{"test", "Zebra", "--zpl", "--pdf"}, 2, "", "error: --zpl excludes --pdf"},
      {{"test", "Zebra", "--config"}, 2, "", "error: "},
      {{"test", "Zebra", "--version"}, 2, "", "error: unexpected argument '--version'"},
      {{"printers", "-V"}, 2, "", "error: unexpected argument '--version'"},
      {{"help", "--version"}, 2, "", "error: unexpected argument '--version'"},
      {{"doctor", "--json=yes"}, 2, "", "error: "},
      {{"install", "extra"}, 2, "", "error: "},
      {{"update-apply", "--staged", "a"}, 2, "", "error: --target is required"},
      {{"run", "--config", (dir_ / "missing.toml").string()}, 1, "", "Error: "},
      {{"run", "--service", "--config", config},
       1,
       "",
       std::string("Error: ") + kNoServiceManager + "\n"},
      // No configuration anywhere: the report holds the failed configuration check.
      {{"doctor", "--json"}, 1, "{\n  \"version\"", "Error: diagnóstico encontrou falhas\n"},
      // The service is unreachable: the version line, then the error.
      {{"update", "--check", "--config", config},
       1,
       "Versão instalada: " + std::string(build::kVersion) + " (" + std::string(build::kPlatform) +
           ")\n",
       "Error: rede: error sending request for url (http://127.0.0.1:9/agent/update?"},
      {{"pair", "--json", "--api-url", "http://127.0.0.1:9"},
       1,
       "",
       "Error: rede: error sending request for url (http://127.0.0.1:9/agent/pair/start)\n"},
      // A station name that begins with "-", joined to its option as the desktop passes it.
      {{"pair", "--json", "--api-url", "http://127.0.0.1:9", "--name=-Caixa 2"},
       1,
       "",
       "Error: rede: error sending request for url (http://127.0.0.1:9/agent/pair/start)\n"},
      {{"prepare", "--user", "-x", "--log-level", "debug"},
       1,
       "",
       "Error: nome de usuário inválido: '-x'\n"},
      {{"printers", "--config", config}, 0, "NOME ", ""},
      {{"test", "nada", "--config", config},
       1,
       "",
       "Error: impressora 'nada' não encontrada; rode `ovra-agent printers`\n"},
      {{"test", "zebra", "--pdf", "--config", config}, 1, "", "Error: unsupported_format: "},
  };
  // The arguments are joined with a space after each one: {"test", "Zebra"} is traced as "test
  // Zebra ", so a failure names its row.
  for (const Line& line : lines) {
    std::string shown;
    for (const auto& a : line.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto ran = agent(line.args);
    // Both streams are attached to a status mismatch, since the status alone rarely tells which
    // path the program took.
    EXPECT_EQ(ran.code, line.status) << ran.out << ran.err;
    EXPECT_TRUE(ran.out.starts_with(line.out_starts)) << ran.out;
    EXPECT_TRUE(ran.err.starts_with(line.err_starts)) << ran.err;
    // An empty prefix matches any text, so for that stream the check becomes "nothing was printed
    // at all".
    if (line.out_starts.empty()) {
      EXPECT_EQ(ran.out, "");
    }
    if (line.err_starts.empty()) {
      EXPECT_EQ(ran.err, "");
    }
  }
}

// Runs doctor three times against a local TestCloud: as text, as JSON, and as JSON after the cloud
// is told to refuse the token.
TEST_F(CliBinary, DoctorAgainstTheTestCloud) {
  ovra::testing::TestCloud cloud;
  const std::filesystem::path data = dir_ / "data";
  // Unlike the fixture's file, this one has no log_level and no printer kind, and its api_url is
  // the test cloud's address.
  write_file(dir_ / "cloud.toml", "api_url = \"" + cloud.base_url() +
                                      "\"\nstation_token = \"ovstn_test_token\"\n"
                                      "data_dir = \"" +
                                      data.string() +
                                      "\"\n\n[[printers.network]]\n"
                                      "name = \"Zebra\"\nhost = \"127.0.0.1\"\nport = 1\n");
  const std::string config = (dir_ / "cloud.toml").string();
  // The token is shown by its first four and last four characters: "ovstn_test_token" becomes
  // "ovst…oken". The queue and logs folders sit under data_dir. pdf_reader is looked for beside
  // the agent binary, and the printers table follows the checks.
  const std::string expected =
      "ovra-agent " + std::string(build::kVersion) + " (linux)\n" + "[ok] config: " + config +
      " (servidor " + cloud.base_url() + ")\n" +
      "[ok] token: token da estação ovst…oken (config.toml)\n" +
      "[ok] queue: " + (data / "queue").string() + " (0 trabalho(s) na fila)\n" +
      "[ok] logs: " + (data / "logs").string() + "\n" +
      "[ok] api: registrado como estação st_test\n" + "[ok] websocket: " + cloud.ws_url() + "\n" +
      "[ok] printers: 1 impressora(s)\n" + "[ok] pdf_reader: ovra-pdf-print em " +
      (agent_binary().parent_path() / "ovra-pdf-print").string() + "\n" +
      "NOME                                 TIPO  CONEXAO  ESTADO    ENDERECO/DRIVER\n" +
      "Zebra                                zpl   network  idle      127.0.0.1:1\n";

  // The spooler cannot be reached here; its warning is a log line of its own.
  const auto text = agent({"doctor", "--config", config, "--log-level", "error"});
  // With --log-level error, standard error must stay empty even though the spooler cannot be
  // reached.
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, expected);
  EXPECT_EQ(text.err, "");

  const auto json = agent({"doctor", "--json", "--config", config});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // The document must end with a newline after its closing brace; parse then rejects any other
  // text around the JSON.
  ASSERT_TRUE(json.out.ends_with("}\n"));
  const auto doc = nlohmann::ordered_json::parse(json.out);
  std::string statuses;
  // The checks are joined as "id=status " pairs in report order, so one comparison checks the
  // order and the status of all eight checks.
  for (const auto& check : doc["checks"]) {
    statuses += check["id"].get<std::string>() + "=" + check["status"].get<std::string>() + " ";
  }
  EXPECT_EQ(statuses,
            "config=ok token=ok queue=ok logs=ok api=ok websocket=ok printers=ok pdf_reader=ok ");
  EXPECT_EQ(doc["printers"][0]["system_name"], "Zebra");

  // A refused token: the report is printed, then the command fails.
  cloud.script("POST", "/agent/register", ovra::testing::Reply{.status = 403, .body = "no"});
  // From here on, register answers 403. The api check is index 4, after config, token, queue and
  // logs, and its message carries both the status line and the body.
  const auto refused = agent({"doctor", "--json", "--config", config});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: diagnóstico encontrou falhas\n");
  const auto api = nlohmann::ordered_json::parse(refused.out)["checks"][4];
  EXPECT_EQ(api["message"], "token recusado (API respondeu 403 Forbidden: no)");
}

// --config before the subcommand and --config after it must give the same output, and that output
// must list the configured printer.
TEST_F(CliBinary, GlobalOptionsActTheSameAfterTheSubcommand) {
  const auto before = agent({"--config", config(), "printers"});
  const auto after = agent({"printers", "--config", config()});
  EXPECT_EQ(before.code, 0);
  EXPECT_EQ(before.out, after.out);
  EXPECT_NE(before.out.find("Zebra"), std::string::npos);
}

// Binds an abstract Unix datagram socket. The "@" in the name is not copied: the zeroed
// sun_path[0] stands for it. The process id in the name keeps test runs that happen at the same
// time apart.
TEST_F(CliBinary, TheServiceReportsReadyAndStoppingOverNotifySocket) {
  const std::string name = "@ovra-cli-binary-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the name without its "@" into the bytes after the leading zero. An abstract name is not
  // NUL-terminated.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  // The address length is the offset of sun_path plus the name's size: one byte for the leading
  // zero, the rest for the copied characters.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // A blank station token ends the run loop at once: the service stops with that error.
  const auto blank = dir_ / "blank-token.toml";
  // A token of a single space counts as blank, so the service stops as soon as it has started.
  write_file(blank,
             "api_url = \"http://127.0.0.1:9\"\nstation_token = \" \"\n"
             "log_level = \"error\"\ndata_dir = \"" +
                 (dir_ / "data").string() + "\"\n");
  const auto ran = agent({"run", "--service", "--config", blank.string()});
  // The service run still exits 1 with the loop's error on standard error, and standard output
  // stays empty.
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err,
            "Error: station_token ausente (rode `ovra-agent pair`, ou use config.toml ou "
            "OVRA_STATION_TOKEN)\n");
  EXPECT_EQ(ran.out, "");
  std::vector<std::string> messages;
  char buffer[256];
  // The child has already exited, so everything it sent is queued. The loop reads without waiting,
  // one datagram per string, and stops at the first recv that finds the queue empty.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The ready message must come first and the stopping message second, with nothing else sent.
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  // The service logs to its daily file only.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "logs"));
}

}  // namespace
}  // namespace ovra::presentation
