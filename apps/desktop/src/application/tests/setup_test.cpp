/*
 * Tests the setup commands, which drive the agent program. Each step runs the agent with fixed
 * arguments, and steps that need root go through Elevation's pkexec wrapper; a result carries the
 * output, an error picked from the output, and the last JSON line. Free helpers parse agent
 * output, diagnosis reports, panel links and start arguments. SetupTest replaces every outside
 * program with a shell script in a temp folder that logs its arguments, so each test asserts
 * exactly what ran. Pairing runs in the background and reports JSON lines through
 * emit_pairing_event, and dropping or stopping the commands ends their tasks and children.
 */
#include "ovra/desktop/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "answers_helper.hpp"
#include "ovra/desktop/commands.hpp"
#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop {
namespace {

using nlohmann::json;

// The first line beginning "Error: " (exact case and space) in the primary text, then in the
// secondary, wins once the prefix and the CR are removed. Otherwise the last non-empty line of the
// trimmed primary is used, and "falhou" when the primary is blank. The secondary's ordinary lines
// are never used: a primary of "" with a secondary of "sem prefixo" gives "falhou".
TEST(ErrorFromOutput, PrefersTheErrorLineThenTheLastLineOfThePrimary) {
  struct Case {
    std::string primary, secondary, expected;
  };
  const Case cases[] = {
      {"Error: sem rede\n", "Error: outra\n", "sem rede"},
      {"aviso\n", "linha\nError: da saída\n", "da saída"},
      {"Error: com\r\n", "", "com"},
      {"Error:sem espaço\n", "", "Error:sem espaço"},
      {"error: minúsculo\n", "", "error: minúsculo"},
      {"Caused by:\nError: causa\n", "", "causa"},
      // The trim is of the whole text: the last line keeps its leading spaces.
      {"primeira\n   segunda   \n\n  \n", "", "   segunda"},
      {"", "sem prefixo\n", "falhou"},
      {" \n\t\n", "", "falhou"},
      {"única", "", "única"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary);
    EXPECT_EQ(error_from_output(c.primary, c.secondary), c.expected);
  }
}

// Lines are tried from the last one up, each trimmed, and the first that parses as one whole JSON
// value is taken; "fim" is skipped and {"b":2} returned. Two values on one line, or one value
// spread over lines, gives null.
TEST(LastJsonLine, TakesTheLastLineThatIsOneWholeValue) {
  const std::pair<std::string, json> cases[] = {
      {"{\"a\":1}\n{\"b\":2}\nfim\n", json{{"b", 2}}},
      {"  {\"a\":1}  \r\n", json{{"a", 1}}},
      {"ovra-agent 0.3.15\n", json()},
      {"3\n", json(3)},
      {"{\"a\":1} {\"b\":2}\n", json()},
      {"{\"a\":\n1}\n", json()},
      {"", json()},
  };
  for (const auto& [out, expected] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(last_json_line(out), expected);
  }
}

// The server is the text after "(servidor " in the config check's message, up to the next ")": "/x
// (servidor a))" gives "a", and an empty server stays "". Paired needs the token check's status to
// be exactly the string "ok"; "OK" and non-string values do not count.
TEST(DiagnosisReport, NamesTheServerAndWhetherTheStationIsPaired) {
  const auto report = [](json config_message, json token_status) {
    return json{{"checks",
                 {{{"id", "version"}, {"status", "ok"}, {"message", "0.3.15"}},
                  {{"id", "config"}, {"status", "ok"}, {"message", config_message}},
                  {{"id", "token"}, {"status", token_status}, {"message", "x"}}}}};
  };
  struct Case {
    json report;
    std::optional<std::string> server;
    bool paired;
  };
  const Case cases[] = {
      {report("/etc/ovra/config.toml (servidor https://api.ovra.com.br)", "ok"),
       "https://api.ovra.com.br", true},
      {report("somente variáveis de ambiente (servidor http://127.0.0.1:9)", "fail"),
       "http://127.0.0.1:9", false},
      {report("/x (servidor )", "warn"), "", false},
      {report("/x (servidor a))", "ok"), "a", true},
      {report("sem servidor", "OK"), std::nullopt, false},
      {report(5, true), std::nullopt, false},
      {json{{"checks", "nada"}}, std::nullopt, false},
      {json(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.dump());
    EXPECT_EQ(server_from_report(c.report), c.server);
    EXPECT_EQ(paired_from_report(c.report), c.paired);
  }
}

// Accepts only a lowercase https scheme and a host that equals the domain or ends in "." plus the
// domain. A port, user info, whitespace, a backslash or a percent escape anywhere rejects the
// link.
TEST(PanelLink, AcceptsOnlyHttpsToThePanelDomainAndItsSubDomains) {
  const std::pair<std::string, bool> cases[] = {
      {"https://ovra.com.br", true},
      {"https://ovra.com.br/estacoes?x=1#y", true},
      {"https://app.ovra.com.br/", true},
      {"https://a.b.ovra.com.br?q", true},
      {"http://ovra.com.br/", false},
      {"HTTPS://ovra.com.br/", false},
      {"https://OVRA.com.br/", false},
      {"https://ovra.com.br:443/", false},
      {"https://user@ovra.com.br/", false},
      {"https://evilovra.com.br/", false},
      {"https://ovra.com.br.evil.example/", false},
      {"https://.ovra.com.br/", true},
      {"https://", false},
      // What a handler could read as another host.
      {"https://evil.com\\.ovra.com.br", false},
      {"https://evil.com\\@ovra.com.br/", false},
      {"https://evil.com@ovra.com.br/", false},
      {"https://evil.com ovra.com.br/", false},
      {"https://evil.com%20.ovra.com.br/", false},
      {"https://evil.com\t.ovra.com.br/", false},
      {"https://ovra.com.br/\n", false},
      {"https://ovra.com.br/a b", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_panel_link(url, "ovra.com.br"), ok);
  }
}

// Flags match only as whole, exact-case arguments, anywhere in the list including the first place.
TEST(StartArguments, AreWholeArgumentsInAnyPlace) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_setup_mode(Args{"/usr/bin/ovra", "x", "--setup"}));
  EXPECT_TRUE(is_setup_mode(Args{"--setup"}));
  EXPECT_FALSE(is_setup_mode(Args{"/usr/bin/ovra", "--Setup", "--setup=1", "-setup"}));
  EXPECT_TRUE(is_tray_start(Args{"/usr/bin/ovra", "--tray"}));
  EXPECT_FALSE(is_tray_start(Args{"/usr/bin/ovra", "--TRAY"}));
}

// Unless running as root, wrap puts pkexec first and the agent's absolute path as its first
// argument. Exit codes 126 and 127 count as a refused prompt, but never for a root run.
TEST(Elevation, RunsThroughPkexecByAbsolutePathUnlessRoot) {
  const Command agent{"/usr/bin/ovra-agent", {"prepare", "--json"}};
  EXPECT_EQ((Elevation{.pkexec = "/usr/bin/pkexec", .is_root = false}.wrap(agent)),
            (Command{"/usr/bin/pkexec", {"/usr/bin/ovra-agent", "prepare", "--json"}}));
  EXPECT_EQ((Elevation{.pkexec = "/usr/bin/pkexec", .is_root = true}.wrap(agent)), agent);
  EXPECT_TRUE(Elevation{}.refused(126));
  EXPECT_TRUE(Elevation{}.refused(127));
  EXPECT_FALSE(Elevation{}.refused(1));
  EXPECT_FALSE(Elevation{.is_root = true}.refused(126));
}

// Stand-in programs in a temp folder: each logs its arguments one per line ("[arg]") to
// <name>.log and does what its script says.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    write_program("pkexec", "exec \"$@\"");
    env_.agent = dir_.file("ovra-agent");
    env_.elevation = Elevation{.pkexec = dir_.file("pkexec"), .is_root = false};
    env_.systemctl = dir_.file("systemctl");
    env_.xdg_open = dir_.file("xdg-open");
    env_.dpkg = dir_.file("dpkg");
    env_.hostname = [] { return std::optional<std::string>("Bancada-01"); };
    // Pairing events arrive from the commands' task threads, so they are stored under mu_ and each
    // one wakes wait_events.
    env_.emit_pairing_event = [this](json e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
    env_.quit = [this](int code) {
      std::lock_guard lock(mu_);
      quits_.push_back(code);
    };
  }

  // Each argument is appended in brackets and the line is ended, so "prepare --json" logs
  // "[prepare][--json]" and a run with no arguments logs a bare newline. chmod 0755 makes the
  // script runnable.
  void write_program(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " << path
                        << ".log\necho >> " << path << ".log\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A log file that does not exist reads as "", which the tests use to mean "never ran".
  std::string log(const std::string& name) const { return read(dir_.file(name) + ".log"); }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Built from env_ on first use, so a test can change env_ before the first call, or reset
  // commands_ to pick up a change.
  std::shared_ptr<SetupCommands> commands() {
    if (!commands_) commands_ = std::make_shared<SetupCommands>(env_);
    return commands_;
  }
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return events_.size() >= n; });
  }
  // Joins every task of the commands, then what they emitted.
  std::vector<json> events_after_all_tasks() {
    commands_.reset();
    // The lock is taken only after the reset, so tasks finishing during it can still push their
    // events.
    std::lock_guard lock(mu_);
    return events_;
  }

  ipc_client::testing::TempDir dir_;
  SetupEnv env_;
  std::shared_ptr<SetupCommands> commands_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::vector<int> quits_;
};

// prepare and install run through pkexec, whose log shows the agent's path and then the arguments,
// while version runs the agent directly. Step names must match case exactly, and json is the
// output's last JSON line or null.
TEST_F(SetupTest, StepsRunTheAgentWithTheirArgumentsRootStepsElevated) {
  write_program("ovra-agent", R"(case "$1" in
  --version) echo "ovra-agent 0.3.15" ;;
  prepare) echo '{"event":"prepared","group":"ovra-operadores","user":"ana"}' ;;
  install) printf '\tServiço OvraAgent instalado e iniciado.\n' ;;
esac)");
  struct Case {
    std::string step;
    std::string agent_log;
    std::string pkexec_log;
    std::string result;
  };
  const std::string agent = dir_.file("ovra-agent");
  const Case cases[] = {
      {"prepare", "[prepare][--json]\n", "[" + agent + "][prepare][--json]\n",
       R"({"ok":true,"output":"{\"event\":\"prepared\",\"group\":\"ovra-operadores\",\"user\":\"ana\"}\n","error":null,"json":{"event":"prepared","group":"ovra-operadores","user":"ana"}})"},
      {"install", "[install]\n", "[" + agent + "][install]\n",
       R"({"ok":true,"output":"\tServiço OvraAgent instalado e iniciado.\n","error":null,"json":null})"},
      {"version", "[--version]\n", "",
       R"({"ok":true,"output":"ovra-agent 0.3.15\n","error":null,"json":null})"},
      {"Prepare", "", "",
       R"({"ok":false,"output":"","error":"etapa desconhecida: Prepare","json":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each case starts with no logs, so the logs show only that case's runs.
    std::remove((agent + ".log").c_str());
    std::remove((dir_.file("pkexec") + ".log").c_str());
    EXPECT_EQ(commands()->step(c.step).to_json().dump(), c.result);
    EXPECT_EQ(log("ovra-agent"), c.agent_log);
    EXPECT_EQ(log("pkexec"), c.pkexec_log);
  }
}

TEST_F(SetupTest, FailedRunsCarryTheAgentsErrorText) {
  struct Case {
    std::string pkexec;  // the stand-in's script
    std::string agent;
    std::optional<std::string> error;
    std::string output;
  };
  // An "Error: " line on the error stream beats one on the output. An exit of 126 or 127 from
  // pkexec gives the refusal text whatever the agent would print. Bytes that are not valid UTF-8
  // become U+FFFD in the output.
  const Case cases[] = {
      {"exec \"$@\"", "echo '{\"a\":1}'; echo 'Error: da saída'; echo 'Error: do erro' >&2; exit 1",
       "do erro", "{\"a\":1}\nError: da saída\n"},
      {"exec \"$@\"", "echo 'Error: só na saída'; exit 2", "só na saída", "Error: só na saída\n"},
      {"exec \"$@\"", "echo ' a ' >&2; echo '  b  ' >&2; echo >&2; exit 1", "  b", ""},
      {"exec \"$@\"", "exit 1", "falhou", ""},
      {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "echo nunca", "a permissão de administrador foi recusada", ""},
      {"exit 127", "echo nunca", "a permissão de administrador foi recusada", ""},
      {"exec \"$@\"", "printf 'bad \\377 byte\\n'", std::nullopt, "bad \xEF\xBF\xBD byte\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    write_program("pkexec", c.pkexec);
    write_program("ovra-agent", c.agent);
    const StepResult r = commands()->step("prepare");
    EXPECT_EQ(r.ok, !c.error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
}

// Neither step reaches pkexec when the agent is missing, and the step error names the agent's
// path; start_pairing's text names the agent without it.
TEST_F(SetupTest, AMissingAgentIsNamedWithItsPath) {
  const std::string expected = "não achei o ovra-agent (" + dir_.file("ovra-agent") +
                               "): Arquivo ou diretório inexistente (os error 2)";
  for (const char* step : {"version", "prepare"}) {
    SCOPED_TRACE(step);
    const StepResult r = commands()->step(step);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, expected);
    EXPECT_EQ(r.output, "");
  }
  EXPECT_EQ(log("pkexec"), "");
  EXPECT_EQ(commands()->start_pairing("Loja"),
            "não achei o ovra-agent: Arquivo ou diretório inexistente (os error 2)");
}

// When pkexec itself is missing, the error names pkexec and its path, and the agent never runs.
TEST_F(SetupTest, AMissingPkexecIsNamedNotTheAgent) {
  write_program("ovra-agent", "echo '{\"event\":\"prepared\"}'");
  const std::string pkexec = dir_.file("no-such-dir/pkexec");
  env_.elevation.pkexec = pkexec;
  const StepResult r = commands()->step("prepare");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "não achei o pkexec (" + pkexec + "): Arquivo ou diretório inexistente (os error 2)");
  EXPECT_EQ(commands()->start_pairing("Loja"),
            "não achei o pkexec: Arquivo ou diretório inexistente (os error 2)");
  EXPECT_EQ(log("ovra-agent"), "");
  // Steps that need no root still run the agent itself.
  EXPECT_TRUE(commands()->step("version").ok);
}

TEST_F(SetupTest, TheTokenTravelsOnStandardInputOnly) {
  write_program("ovra-agent", "read token; printf '%s' \"$token\" > " + dir_.file("token") +
                                  "; echo '{\"event\":\"save\"}'");
  const StepResult r = commands()->pair_with_token("  ovstn_0123456789  ", "\t -Loja 1  ");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, json({{"event", "save"}}));
  EXPECT_EQ(read(dir_.file("token")), "ovstn_0123456789");
  // A name that begins with "-" stays one argument with its option.
  EXPECT_EQ(log("ovra-agent"), "[pair][--token][-][--name=-Loja 1][--json]\n");
  EXPECT_EQ(log("pkexec").find("ovstn_"), std::string::npos);
}

// The doctor report runs elevated and is read even though it exits 1, systemctl is-enabled decides
// service_installed, and the host name is lowercased. The version is not taken from the agent:
// only the doctor run is logged, and the report has no version check.
TEST_F(SetupTest, InfoReadsTheDiagnosisTheServiceAndTheHostName) {
  write_program("ovra-agent", R"sh(cat <<'E'
{
  "checks": [
    {"id": "config", "status": "ok", "message": "/etc/ovra/config.toml (servidor https://api.ovra.com.br)"},
    {"id": "token", "status": "ok", "message": "token da estação configurado"}
  ]
}
E
exit 1)sh");
  write_program("systemctl", "echo enabled");
  const std::string agent = dir_.file("ovra-agent");
  EXPECT_EQ(commands()->info().to_json().dump(),
            R"({"hostname":"bancada-01","version":"0.3.15","agent":")" + agent +
                R"(","service_installed":true,"paired":true,"server":"https://api.ovra.com.br"})");
  EXPECT_EQ(log("ovra-agent"), "[doctor][--json]\n");
  EXPECT_EQ(log("pkexec"), "[" + agent + "][doctor][--json]\n");
  EXPECT_EQ(log("systemctl"), "[is-enabled][OvraAgent.service]\n");

  // Output that is not JSON gives paired false and a null server; an unknown host name falls back
  // to "bancada", and the reset picks up the new hostname function.
  write_program("ovra-agent", "echo 'não é json'");
  write_program("systemctl", "echo disabled; exit 1");
  env_.hostname = [] { return std::optional<std::string>(); };
  commands_.reset();
  EXPECT_EQ(commands()->info().to_json().dump(),
            R"({"hostname":"bancada","version":"0.3.15","agent":")" + agent +
                R"(","service_installed":false,"paired":false,"server":null})");
}

TEST_F(SetupTest, TheServiceCountsAsInstalledOnlyOnceEnabled) {
  write_program("ovra-agent", "exit 1");
  struct Case {
    std::string systemctl;
    bool installed;
  };
  // The package's unit file alone is "disabled": it was never installed by the setup.
  const Case cases[] = {
      {"echo enabled", true},
      {"echo '  enabled-runtime  '", true},
      {"echo disabled; exit 1", false},
      {"echo static", false},
      {"echo masked; exit 1", false},
      {"echo linked; exit 1", false},
      {"echo 'Failed to get unit file state for OvraAgent.service: No such file' >&2; exit 1",
       false},
      {"echo enabled; exit 1", false},
      {"exit 0", false},
  };
  // Installed needs systemctl to exit 0 with trimmed output of enabled or enabled-runtime.
  // "enabled" with exit 1, "static", or exit 0 with no output all count as not installed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    write_program("systemctl", c.systemctl);
    commands_.reset();
    EXPECT_EQ(commands()->info().service_installed, c.installed);
  }
  // With no systemctl program at all, the service also counts as not installed.
  std::filesystem::remove(dir_.file("systemctl"));
  commands_.reset();
  EXPECT_FALSE(commands()->info().service_installed);
}

// JSON lines are emitted as they come and other lines are dropped. A non-zero exit adds an error
// event whose message is picked as in error_from_output. The name is trimmed and passed joined to
// --name.
TEST_F(SetupTest, PairingStreamsItsJsonLinesAndReportsAFailedEnd) {
  write_program("ovra-agent", R"(echo '{"code":"K7Q2","event":"code"}'
echo 'aguardando aprovação'
echo '{"event":"approved","station_id":"st_1"}'
echo 'Error: o código expirou antes de ser aprovado' >&2
exit 1)");
  EXPECT_EQ(commands()->start_pairing("  -Loja  "), std::nullopt);
  ASSERT_TRUE(wait_events(3));
  const auto events = events_after_all_tasks();
  EXPECT_EQ(events, (std::vector<json>{
                        {{"code", "K7Q2"}, {"event", "code"}},
                        {{"event", "approved"}, {"station_id", "st_1"}},
                        {{"event", "error"}, {"message", "o código expirou antes de ser aprovado"}},
                    }));
  EXPECT_EQ(log("ovra-agent"), "[pair][--json][--stop-on-eof][--name=-Loja]\n");
}

TEST_F(SetupTest, ASuccessfulPairingAddsNoEvent) {
  // A clean exit adds no event after the agent's own lines.
  write_program("ovra-agent", R"(echo '{"event":"approved"}')");
  EXPECT_EQ(commands()->start_pairing("Loja"), std::nullopt);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events_after_all_tasks(), (std::vector<json>{{{"event", "approved"}}}));
}

// The pipes this process holds both ends of, by the pipe's name: {read end, write end}.
std::map<std::string, std::pair<int, int>> own_pipes() {
  // Reads each /proc/self/fd link of the form "pipe:[...]" and groups descriptors by that name. A
  // read-only descriptor is the read end, any other the write end, and only pipes with both ends
  // found are kept.
  std::map<std::string, std::pair<int, int>> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("pipe:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) continue;
    auto& ends = pipes.try_emplace(target, -1, -1).first->second;
    ((flags & O_ACCMODE) == O_RDONLY ? ends.first : ends.second) = fd;
  }
  std::erase_if(pipes, [](const auto& p) { return p.second.first < 0 || p.second.second < 0; });
  return pipes;
}

// A run dropped just as its reader ends (the window closes, or a new pairing starts, the moment
// the agent exits) must not write into a pipe nobody reads any more: the signal would end the
// program. Each run here ends when told, and is dropped the moment its reader lets go of its
// stop pipe.
TEST_F(SetupTest, ARunDroppedAsItsReaderEndsBreaksNoPipe) {
  // Static because the handler is a captureless lambda turned into a function pointer, which can
  // reach only static storage.
  static std::atomic<int> broken = 0;
  struct sigaction count {};
  count.sa_handler = [](int) { broken.fetch_add(1); };
  struct sigaction previous {};
  // SIGPIPE is counted instead of ending the test program; the previous handler is put back after
  // the loop.
  ASSERT_EQ(::sigaction(SIGPIPE, &count, &previous), 0);
  broken = 0;
  const std::string end = dir_.file("end");
  // Each agent run blocks reading this FIFO, so the test decides when it ends.
  ASSERT_EQ(::mkfifo(end.c_str(), 0600), 0);
  write_program("ovra-agent", "read line < " + end);
  // The race depends on timing, so it is tried up to 500 times and stops at the first broken pipe.
  for (int i = 0; i < 500 && broken == 0; ++i) {
    auto pairing = commands();  // its own stop pipe made before the count
    const auto before = own_pipes();
    ASSERT_EQ(pairing->start_pairing("Loja"), std::nullopt);
    int reader_end = -1;
    // The one pipe that appeared since before is the run's stop pipe, and its read end is the one
    // the reader closes.
    for (const auto& [name, ends] : own_pipes()) {
      if (!before.contains(name)) reader_end = ends.first;
    }
    ASSERT_GE(reader_end, 0) << "no stop pipe for the run";
    // Opening the FIFO for writing waits until the agent opens it, and the newline ends its read.
    std::ofstream(end) << "\n";  // the run ends
    const auto limit = std::chrono::steady_clock::now() + ipc_client::testing::kGuard;
    // F_GETFD fails once the descriptor is closed, so this spins until the reader lets go.
    while (::fcntl(reader_end, F_GETFD) >= 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the reader never ended";
      std::this_thread::yield();  // on one core the reader needs the turn
    }
    // Cancelling and dropping at exactly this moment is the race under test.
    pairing->cancel_pairing();
    commands_.reset();
    pairing.reset();  // the reader's thread is joined: no descriptor of it is reused below
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(broken, 0);
}

// The first run waits forever; the second fails at once.
TEST_F(SetupTest, ARunReplacedOrCancelledEndsWithoutAnEvent) {
  // The script counts its runs in a file. Runs 1 and 3 print a code and sleep, while run 2 prints
  // a code and then fails. A pairing replaced by a new one, or cancelled, therefore must add no
  // error event.
  write_program("ovra-agent", "n=$(cat " + dir_.file("runs") + " 2>/dev/null || echo 0)\n" +
                                  "n=$((n+1)); echo $n > " + dir_.file("runs") + "\n" +
                                  R"(echo "{\"code\":\"C$n\"}"
if [ "$n" != 2 ]; then exec sleep 600; fi
echo 'Error: recusado' >&2
exit 1)");
  ASSERT_EQ(commands()->start_pairing("Loja"), std::nullopt);
  ASSERT_TRUE(wait_events(1));
  ASSERT_EQ(commands()->start_pairing("Loja"), std::nullopt);
  // Waiting for 3 events covers run 2's code and its error.
  ASSERT_TRUE(wait_events(3));
  ASSERT_EQ(commands()->start_pairing("Loja"), std::nullopt);
  ASSERT_TRUE(wait_events(4));
  commands()->cancel_pairing();
  commands()->cancel_pairing();  // nothing left: does nothing
  EXPECT_EQ(events_after_all_tasks(),
            (std::vector<json>{{{"code", "C1"}},
                               {{"code", "C2"}},
                               {{"event", "error"}, {"message", "recusado"}},
                               {{"code", "C3"}}}));
}

// Root's run cannot be killed by the desktop user: the stand-in pkexec ignores signals and
// starts the agent in a session of its own, out of reach of the group kill.
TEST_F(SetupTest, CancellingReachesARunThatCannotBeKilledThroughItsInput) {
  const std::string ended = dir_.file("ended");
  ASSERT_EQ(::mkfifo(ended.c_str(), 0600), 0);
  write_program("pkexec", "trap '' INT TERM HUP\nexec 3<&0\nsetsid \"$@\" <&3 3<&- &\nwait");
  // Like the real agent: only a piped input is watched for its end.
  write_program("ovra-agent", "echo $$ > " + dir_.file("agent.pid") +
                                  "\necho '{\"code\":\"C1\"}'\n"
                                  "if [ -p /dev/stdin ]; then cat > /dev/null; echo cancelled > " +
                                  ended + "; else exec sleep 600; fi");
  ASSERT_EQ(commands()->start_pairing("Loja"), std::nullopt);
  ASSERT_TRUE(wait_events(1));
  commands()->cancel_pairing();

  // Opening the FIFO read-write also means the open does not wait for a writer.
  const int fd = ::open(ended.c_str(), O_RDWR | O_CLOEXEC);  // never an early end of file
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // kGuard is converted to milliseconds for poll.
  const int ready = ::poll(
      &p, 1, static_cast<int>(std::chrono::milliseconds(ipc_client::testing::kGuard).count()));
  char buffer[32] = {};
  const ssize_t n = ready == 1 ? ::read(fd, buffer, sizeof buffer - 1) : 0;
  ::close(fd);
  if (ready != 1) {  // the old way: the stray run lives on; end it here
    const pid_t pid = static_cast<pid_t>(std::stol(read(dir_.file("agent.pid"))));
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // The buffer starts zeroed and n is clamped, so a run that never wrote compares as "".
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "cancelled\n");
  EXPECT_EQ(events_after_all_tasks(), (std::vector<json>{{{"code", "C1"}}}));
}

// The window closes while a step waits (here on a prompt that nobody answers): the commands end
// at once, the step's child with them, and nothing starts after.
TEST_F(SetupTest, StoppingEndsRunningStepsWithoutWaitingForThem) {
  const std::string running = dir_.file("running");
  ASSERT_EQ(::mkfifo(running.c_str(), 0600), 0);
  // The agent writes its pid, then opens the FIFO for writing before sleeping; the test's open for
  // reading returns only after that.
  write_program("ovra-agent", "echo $$ > " + dir_.file("agent.pid") + "\nexec 3> " + running +
                                  "\nexec sleep 600");
  SetupCommands* c = commands().get();
  std::promise<StepResult> step;
  // The step runs on the commands' own pool, and its result comes back through the promise.
  c->post([&step, c] { step.set_value(c->step("install")); });
  // Opened once the step's child holds the other end: it runs.
  const int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const pid_t pid = static_cast<pid_t>(std::stol(read(dir_.file("agent.pid"))));

  // The drop runs on another thread so that a hang is caught by the time limit instead of freezing
  // the test.
  auto gone = std::async(std::launch::async, [this] { commands_.reset(); });
  const bool quick = gone.wait_for(ipc_client::testing::kGuard) == std::future_status::ready;
  if (!quick) ::kill(pid, SIGKILL);  // the old way: ended here so the test can finish
  EXPECT_TRUE(quick);
  gone.wait();
  // Signal 0 only checks that the process exists; -1 means no such process remains.
  EXPECT_EQ(::kill(pid, 0), -1) << "the step's child was left running";
  const StepResult r = step.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "etapa cancelada");

  // After the stop no program is even started: one started and killed at once would still have
  // pkexec put up a prompt. The kernel reports the open of a program's file when it runs it.
  write_program("ovra-agent", "echo nunca");
  write_program("dpkg", "echo nunca");
  // Watches each program file for IN_OPEN; with IN_NONBLOCK, a failing read means no open
  // happened.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* name : {"ovra-agent", "pkexec", "dpkg"}) {
    ASSERT_GE(::inotify_add_watch(watch, dir_.file(name).c_str(), IN_OPEN), 0) << name;
  }
  // A second SetupCommands, stopped before any call: every entry point must refuse with the
  // cancelled text.
  SetupCommands stopped(env_);
  stopped.stop();
  for (const char* name : {"version", "prepare"}) {
    EXPECT_EQ(stopped.step(name).error, "etapa cancelada") << name;
  }
  EXPECT_EQ(stopped.pair_with_token("ovstn_0123456789", "Loja").error, "etapa cancelada");
  EXPECT_EQ(stopped.start_pairing("Loja"), "etapa cancelada");
  EXPECT_EQ(stopped.uninstall(false), "etapa cancelada");
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a program was started after the stop";
  ::close(watch);
}

TEST_F(SetupTest, LinksOpenOnlyForThePanelAndNeverAsRoot) {
  const std::string fifo = dir_.file("opened");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_program("xdg-open", "printf '%s' \"$1\" > " + fifo);
  EXPECT_EQ(commands()->open_link("http://ovra.com.br/"), "link fora do Ovra");
  EXPECT_EQ(commands()->open_link("https://ovra.com.br.evil.example/"), "link fora do Ovra");
  EXPECT_EQ(commands()->open_link("https://ovra.com.br/ajuda?x=1"), std::nullopt);
  EXPECT_EQ(read(fifo), "https://ovra.com.br/ajuda?x=1");

  // As root, even a panel link is refused.
  env_.elevation.is_root = true;
  commands_.reset();
  EXPECT_EQ(commands()->open_link("https://ovra.com.br/"),
            "o link não é aberto como administrador");
}

TEST_F(SetupTest, FinishStartsTheTrayProgramAsTheUserAndEnds) {
  const std::string fifo = dir_.file("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_program("ovra", "echo started > " + fifo);
  env_.own_exe = dir_.file("ovra");
  // finish starts own_exe with no arguments (its log is a bare newline) and then quits with code
  // 0.
  commands()->finish();
  EXPECT_EQ(read(fifo), "started\n");
  EXPECT_EQ(log("ovra"), "\n");
  EXPECT_EQ(quits_, std::vector<int>{0});
}

TEST_F(SetupTest, UninstallRemovesThePackageElevatedThenEnds) {
  write_program("dpkg", "exit 0");
  // purge true runs dpkg --purge and false runs --remove, both through pkexec, and each success
  // quits with 0.
  EXPECT_EQ(commands()->uninstall(true), std::nullopt);
  EXPECT_EQ(commands()->uninstall(false), std::nullopt);
  EXPECT_EQ(log("dpkg"), "[--purge][ovra]\n[--remove][ovra]\n");
  EXPECT_EQ(log("pkexec"), "[" + dir_.file("dpkg") + "][--purge][ovra]\n[" + dir_.file("dpkg") +
                               "][--remove][ovra]\n");
  EXPECT_EQ(quits_, (std::vector<int>{0, 0}));

  // A refused prompt gives the cancellation text, and a dpkg failure gives its error output;
  // neither quits, so quits_ stays at two.
  write_program("pkexec", "exit 126");
  EXPECT_EQ(commands()->uninstall(false), "a remoção foi cancelada na permissão de administrador");
  write_program("pkexec", "exec \"$@\"");
  write_program("dpkg", "echo 'dpkg: erro: outro processo detém a trava' >&2; exit 2");
  EXPECT_EQ(commands()->uninstall(false), "dpkg: erro: outro processo detém a trava");
  EXPECT_EQ(quits_.size(), 2u);

  // A dpkg path that does not exist is named in the error.
  env_.dpkg = dir_.file("nada");
  commands_.reset();
  EXPECT_EQ(commands()->uninstall(false), "desinstalador não encontrado em " + dir_.file("nada"));
}

// The commands as the front end calls them: arguments checked, answers from the pool.
TEST_F(SetupTest, CommandsAnswerThroughTheRouter) {
  write_program("ovra-agent", "echo '{\"event\":\"prepared\"}'");
  CommandRouter router;
  DesktopApp app;
  // An empty DesktopApp is enough here, since only the setup commands are called.
  add_frontend_commands(router, app, commands());
  const Caller setup{"setup", "ovra://app/index.html?view=setup"};
  struct Case {
    std::string name;
    Json args;
    bool ok;
    std::string value;
  };
  // Each wrongly typed or missing argument is answered with a text naming that argument:
  // setup_token given only a token names name, and purge must be a boolean. setup_pair_cancel
  // answers null.
  const Case cases[] = {
      {"setup_step",
       {{"step", "prepare"}},
       true,
       R"({"ok":true,"output":"{\"event\":\"prepared\"}\n","error":null,"json":{"event":"prepared"}})"},
      {"setup_step", Json::object(), false, R"("o comando setup_step precisa do argumento step")"},
      {"setup_token",
       {{"token", "x"}},
       false,
       R"("o comando setup_token precisa do argumento name")"},
      {"setup_pair", {{"name", 1}}, false, R"("o comando setup_pair precisa do argumento name")"},
      {"setup_pair_cancel", Json::object(), true, "null"},
      {"setup_open_link", {{"url", "https://example.com/"}}, false, R"("link fora do Ovra")"},
      {"uninstall",
       {{"purge", "sim"}},
       false,
       R"("o comando uninstall precisa do argumento purge")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Answers answers;
    router.dispatch(setup, c.name, c.args, answers.responder());
    const auto answer = answers.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value.dump(), c.value);
  }
}

}  // namespace
}  // namespace ovra::desktop
