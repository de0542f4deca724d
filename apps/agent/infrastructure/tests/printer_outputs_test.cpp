#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "ovra/domain/os_error.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "printer/cups_client.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

namespace fs = std::filesystem;
using domain::ErrorCode;
using domain::JobFormat;
using domain::PrinterConnection;
using domain::PrinterInfo;
using namespace std::chrono_literals;
using testing::bytes;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A TCP socket bound to a free loopback port, not listening yet (the port refuses until it
// does), and the sink address of that port; the socket is -1 when the system refused.
std::pair<int, std::string> bound_loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return {-1, ""};
  }
  return {fd, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

TEST(TcpSink, SendsEveryCopyOnOneConnection) {
  testing::LoopbackPrinter printer;
  TcpSink sink = tcp_sink_new("Zebra", "127.0.0.1:" + std::to_string(printer.port()));
  EXPECT_EQ(sink.name(), "Zebra");
  ASSERT_TRUE(sink.print(bytes("^XA^XZ"), 3).has_value());
  ASSERT_TRUE(sink.print(bytes("AB"), 0).has_value());
  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], "^XA^XZ^XA^XZ^XA^XZ");
  EXPECT_EQ(jobs[1], "AB");
}

// A connection made ahead carries the next print and nothing before it (a sink dropped after
// connecting leaves an empty connection); a later print connects anew. The printer serves its
// connections in the order it accepted them.
TEST(TcpSink, AConnectionMadeAheadCarriesThePrintAndNothingElse) {
  testing::LoopbackPrinter printer;
  const std::string address = "127.0.0.1:" + std::to_string(printer.port());
  {
    TcpSink dropped = tcp_sink_new("a", address);
    dropped.connect_ahead();
  }
  TcpSink sink = tcp_sink_new("a", address);
  sink.connect_ahead();
  ASSERT_TRUE(sink.print(bytes("AB"), 2).has_value());
  ASSERT_TRUE(sink.print(bytes("C"), 1).has_value());
  EXPECT_EQ(printer.wait_for_jobs(3, 5s), (std::vector<std::string>{"", "ABAB", "C"}));
}

// Printers drop idle connections: one made ahead and dropped (closed or reset) before the print
// is not used; the print connects anew and its bytes arrive whole. The printer here is driven
// step by step on this thread: the kernel completes each connection before it is accepted.
TEST(TcpSink, AConnectionMadeAheadThatThePrinterDroppedIsMadeAnew) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const auto [listener, address] = bound_loopback_socket();
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    TcpSink sink = tcp_sink_new("a", address);

    sink.connect_ahead();
    const int idle = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(idle, 0);
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(idle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(idle);

    ASSERT_TRUE(sink.print(bytes("AB"), 2).has_value());
    const int job = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(job, 0);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(job, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "ABAB");
    ::close(job);
    ::close(listener);
  }
}

// A printer that did not answer the connect made ahead within the limit fails the print as a
// direct connect would, without a second connect and its second limit. The printer's queue of
// connections is full (a busy one), so its port drops the handshake; once it has room again, it
// still takes no connection until a new sink connects.
TEST(TcpSink, AConnectAheadThatRanOutOfTimeIsThePrintsFailureWithoutASecondConnect) {
  const auto [port_fd, address] = bound_loopback_socket();
  ASSERT_GE(port_fd, 0);
  ASSERT_EQ(::listen(port_fd, 0), 0);
  // Fills the queue: taken by the system, never accepted.
  const auto [filler, unused] = bound_loopback_socket();
  ASSERT_GE(filler, 0);
  sockaddr_in to{};
  socklen_t to_len = sizeof to;
  ASSERT_EQ(::getsockname(port_fd, reinterpret_cast<sockaddr*>(&to), &to_len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), to_len), 0);
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const auto direct = TcpSink("a", address, kLimit).print(bytes("x"), 1);
  ASSERT_FALSE(direct.has_value()) << "the queue of connections did not fill";
  EXPECT_EQ(direct.error().code, ErrorCode::Timeout);

  TcpSink sink("a", address, kLimit);
  sink.connect_ahead();
  // Room again: the filler is taken and let go.
  const int taken = ::accept(port_fd, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  ::close(taken);
  ::close(filler);

  const auto printed = sink.print(bytes("AB"), 1);
  ASSERT_FALSE(printed.has_value()) << "the print connected a second time";
  EXPECT_EQ(printed.error(), direct.error());
  pollfd p{port_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the printer";

  // The port takes connections indeed: a new sink's connect is taken.
  ASSERT_TRUE(tcp_sink_new("a", address).print(bytes("C"), 1).has_value());
  const int job = ::accept(port_fd, nullptr, nullptr);
  EXPECT_GE(job, 0);
  if (job >= 0) ::close(job);
  ::close(port_fd);
}

// A printer that refused the connect made ahead at once (one busy with the previous job does)
// is tried again by the print, which reaches it once it listens; an empty content still fails
// before anything is sent.
TEST(TcpSink, AConnectAheadRefusedAtOnceIsTriedAgainByThePrint) {
  const auto [port_fd, address] = bound_loopback_socket();
  ASSERT_GE(port_fd, 0);
  TcpSink sink = tcp_sink_new("a", address);
  sink.connect_ahead();
  TcpSink empty = tcp_sink_new("a", address);
  empty.connect_ahead();
  ASSERT_EQ(::listen(port_fd, 4), 0);

  const auto nothing = empty.print({}, 1);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), (domain::PrintError{ErrorCode::BadContent, "conteúdo vazio"}));
  ASSERT_TRUE(sink.print(bytes("AB"), 1).has_value());
  const int job = ::accept(port_fd, nullptr, nullptr);
  ASSERT_GE(job, 0);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = ::read(job, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "AB");
  ::close(job);
  ::close(port_fd);
}

TEST(TcpSink, AddressRulesAndFailures) {
  EXPECT_EQ(tcp_sink_new("a", "203.0.113.50").address(), "203.0.113.50:9100");
  EXPECT_EQ(tcp_sink_new("a", "203.0.113.50:6101").address(), "203.0.113.50:6101");
  EXPECT_EQ(tcp_sink_new("a", "fe80::1").address(), "fe80::1");

  auto unresolved = tcp_sink_new("a", "fe80::1").print(bytes("x"), 1);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().code, ErrorCode::PrinterOffline);
  EXPECT_TRUE(unresolved.error().message.starts_with("endereço fe80::1 inválido: "));
  // The resolver's own failure reads in Portuguese whatever the locale.
  const std::string why =
      unresolved.error().message.substr(std::strlen("endereço fe80::1 inválido: "));
  EXPECT_TRUE(why == domain::resolver_error_message(EAI_NONAME) ||
              why == domain::resolver_error_message(EAI_AGAIN) ||
              why == domain::resolver_error_message(EAI_FAIL) ||
              why == domain::resolver_error_message(EAI_NODATA))
      << why;

  auto empty = tcp_sink_new("a", "127.0.0.1:1").print({}, 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), (domain::PrintError{ErrorCode::BadContent, "conteúdo vazio"}));

  // A port nobody listens on: take one from a listener and close it again.
  std::uint16_t closed_port = 0;
  { closed_port = testing::LoopbackPrinter().port(); }
  const std::string address = "127.0.0.1:" + std::to_string(closed_port);
  auto refused = tcp_sink_new("a", address).print(bytes("x"), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::PrinterOffline);
  EXPECT_EQ(refused.error().message,
            "conectar em " + address + ": Conexão recusada (os error 111)");
}

TEST(TcpSink, PrinterThatStopsReadingTimesOutWithinTheWriteLimit) {
  testing::LoopbackPrinter stalled(/*read_data=*/false);
  constexpr auto kWriteLimit = 500ms;
  TcpSink sink("a", "127.0.0.1:" + std::to_string(stalled.port()), 1s, kWriteLimit);
  const std::string big(32 << 20, 'Z');
  const auto started = std::chrono::steady_clock::now();
  auto result = sink.print(bytes(big), 3);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Timeout);
  EXPECT_TRUE(result.error().message.starts_with("enviar para 127.0.0.1:"))
      << result.error().message;
  // Bytes the kernel takes in after the stall began do not start the limit over.
  EXPECT_GE(took, kWriteLimit);
  EXPECT_LT(took, 2 * kWriteLimit);
}

TEST(TcpSink, ResetAfterAcceptIsASendFailure) {
  testing::ResettingPrinter printer;
  const std::string address = "127.0.0.1:" + std::to_string(printer.port());
  TcpSink sink("a", address, 2s, 2s);
  // Whether the reset lands before the connect is confirmed, during the send or after the last
  // byte left is up to the scheduler; a print that ended before the reset came succeeds.
  int failures = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (failures < 20 && std::chrono::steady_clock::now() < give_up) {
    auto result = sink.print(bytes("^XA^XZ"), 1);
    if (result) continue;
    ++failures;
    EXPECT_EQ(result.error().code, ErrorCode::PrinterOffline);
    EXPECT_TRUE(result.error().message.starts_with("enviar para " + address + ": "))
        << result.error().message;
  }
  EXPECT_GT(failures, 0);
}

TEST(ChooseOutput, TableOfFormatsAndConnections) {
  const auto printer = [](PrinterConnection c, std::optional<std::string> address,
                          domain::PrinterKind kind) {
    return PrinterInfo{"P 1", kind, c, std::move(address), std::nullopt, {}, false};
  };
  const std::optional<fs::path> path = fs::path("/opt/x");
  const auto attempts = std::make_shared<SpoolerAttempts>();
  {
    auto s = choose_output(printer(PrinterConnection::Usb, "usb://x", domain::PrinterKind::Zpl),
                           JobFormat::Pdf, path, attempts);
    ASSERT_TRUE(s.has_value());
    auto* pdf = dynamic_cast<SumatraSink*>(s->get());
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->sumatra_path(), path);
    EXPECT_EQ(pdf->name(), "P 1");
  }
  auto spooler =
      choose_output(printer(PrinterConnection::Spooler, std::nullopt, domain::PrinterKind::Pdf),
                    JobFormat::Zpl, path, attempts);
  ASSERT_TRUE(spooler.has_value());
  EXPECT_NE(dynamic_cast<SpoolerSink*>(spooler->get()), nullptr);

  const auto net = printer(PrinterConnection::Network, "192.0.2.7", domain::PrinterKind::Zpl);
  auto pdf_net = LocalOutputs(path, attempts).output_for(net, JobFormat::Pdf, "j1");
  ASSERT_FALSE(pdf_net.has_value());
  EXPECT_EQ(pdf_net.error(),
            (domain::PrintError{ErrorCode::UnsupportedFormat,
                                "P 1 é impressora de rede raw; PDF precisa de driver"}));
  auto raw_net = LocalOutputs(path, attempts).output_for(net, JobFormat::Raw, "j1");
  ASSERT_TRUE(raw_net.has_value());
  auto* tcp = dynamic_cast<TcpSink*>(raw_net->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->address(), "192.0.2.7:9100");

  auto no_address =
      output_for_config(printer(PrinterConnection::Network, std::nullopt, domain::PrinterKind::Zpl),
                        JobFormat::Raw, domain::Config{}, attempts);
  ASSERT_FALSE(no_address.has_value());
  EXPECT_EQ(no_address.error(),
            (domain::PrintError{ErrorCode::PrinterOffline, "impressora de rede sem endereço"}));
}

// A saved outcome must settle the releases the sinks of the same outputs recorded: reaching other
// attempts would keep a stale release that makes a later job of that id skip its print.
TEST(ChooseOutput, SavedOutcomeReachesTheAttemptsOfTheSinks) {
  testing::TempDir dir;
  const auto attempts = std::make_shared<SpoolerAttempts>(dir.path() / "spooler");
  const LocalOutputs outputs(std::nullopt, attempts);
  ASSERT_TRUE(attempts->record_release("P 1", "j1", 42));
  ASSERT_TRUE(attempts->record_release("P 1", "j2", 43));
  outputs.outcome_saved("P 1", "j1");
  EXPECT_EQ(attempts->recorded_release("P 1", "j1"), std::nullopt);
  EXPECT_EQ(attempts->recorded_release("P 1", "j2"), 43);
  // Kept on disk: a fresh process reading the folder finds only the pending one.
  SpoolerAttempts reread(dir.path() / "spooler");
  EXPECT_EQ(reread.recorded_release("P 1", "j1"), std::nullopt);
  EXPECT_EQ(reread.recorded_release("P 1", "j2"), 43);
}

TEST(RunBounded, ExitCodesTimeLimitAndStartFailure) {
  testing::TempDir dir;
  // Inherited descriptors are closed in the child: only 0, 1 and 2 remain.
  const auto counter = write_script(dir.path() / "fds",
                                    "n=$(ls /proc/self/fd | wc -l); [ \"$n\" -le 4 ] || exit 9; "
                                    "exit 3");
  auto exited = run_bounded({counter, {}, {}, {}}, 10s);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->to_string(), "exit code: 3");

  // The whole process group goes at the limit, children included.
  const auto pid_file = dir.path() / "child.pid";
  const auto hang =
      write_script(dir.path() / "hang", "sleep 60 & echo $! > " + pid_file.string() + "; wait");
  auto hung = run_bounded({hang, {}, {}, {}}, 300ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, domain::IoErrorKind::TimedOut);
  EXPECT_EQ(hung.error().to_string(), "não terminou em 0 s");
  const std::string child = read_whole(pid_file);
  ASSERT_FALSE(child.empty());
  // SIGKILL is delivered asynchronously: give the kernel a bounded moment to end the child.
  const std::string stat_path = "/proc/" + std::to_string(std::stoi(child)) + "/stat";
  std::string stat = read_whole(stat_path);
  for (int i = 0; i < 500 && !stat.empty() && stat.find(") Z") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    stat = read_whole(stat_path);
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;

  // Entries given replace the agent's own of the same name; of the rest only the variables
  // named, or matched by a name ending in "*", are passed on.
  ::setenv("OVRA_TEST_GIVEN", "agent", 1);
  ::setenv("OVRA_TEST_KEPT", "kept", 1);
  ::setenv("OVRA_TEST_KEPTX", "kept too", 1);
  ::setenv("OVRA_TEST_SECRET", "secret", 1);
  const auto env = write_script(dir.path() / "env",
                                "[ \"$OVRA_TEST_GIVEN\" = own ] || exit 5; "
                                "[ \"$OVRA_TEST_KEPT\" = kept ] || exit 6; "
                                "[ \"$(env | grep -c ^OVRA_TEST_GIVEN=)\" = 1 ] || exit 7; "
                                "[ \"$OVRA_TEST_KEPTX\" = 'kept too' ] || exit 8; "
                                "[ -z \"${OVRA_TEST_SECRET+set}\" ] || exit 9; exit 0");
  auto with_env = run_bounded(
      {env, {}, {"OVRA_TEST_GIVEN=own"}, {"OVRA_TEST_GIVEN", "OVRA_TEST_KEPT*", "OVRA_TEST_SECRE"}},
      10s);
  for (const char* name :
       {"OVRA_TEST_GIVEN", "OVRA_TEST_KEPT", "OVRA_TEST_KEPTX", "OVRA_TEST_SECRET"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(with_env.has_value());
  EXPECT_EQ(with_env->to_string(), "exit code: 0");

  auto missing = run_bounded({dir.path() / "nope", {}, {}, {}}, 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, domain::IoErrorKind::NotFound);
}

// A process ending without waiting for its prints kills every running program's whole group
// first: a print program, or what it started, must not go on submitting the job.
TEST(RunBounded, RunningGroupsAreKilledOnRequest) {
  testing::TempDir dir;
  const auto started = dir.path() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  const auto hang =
      write_script(dir.path() / "hang", "sleep 600 & echo $! > " + started.string() + "; wait");
  std::expected<ExitStatus, domain::IoError> ran;
  std::thread runner([&] { ran = run_bounded({hang, {}, {}, {}}, 600s); });
  std::string child;
  {
    // Opening the fifo waits for the script to write its child's pid.
    std::ifstream in(started);
    std::getline(in, child);
  }
  ASSERT_FALSE(child.empty());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(child), 0));
  ASSERT_GE(pidfd, 0);
  kill_running_groups();
  runner.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(ran->signal, SIGKILL);
  // The pidfd turns readable when the grandchild has ended; the limit only keeps a fault from
  // hanging the test.
  pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
  ::close(pidfd);
}

// Kept standard error: a program that writes more than a pipe holds does not stall, and only
// the end is kept.
TEST(RunBounded, KeepsTheEndOfTheErrorOutput) {
  testing::TempDir dir;
  const auto noisy = write_script(dir.path() / "noisy",
                                  "i=0; while [ $i -lt 6000 ]; do echo 'linha de ruido' >&2; "
                                  "i=$((i+1)); done; echo fim >&2; echo saida; exit 4");
  auto kept = run_bounded({noisy, {}, {}, {"PATH"}}, 20s, /*keep_error_output=*/true);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->code, 4);
  EXPECT_EQ(kept->error_output.size(), kKeptErrorOutput);
  EXPECT_TRUE(kept->error_output.ends_with("linha de ruido\nfim\n"));
  auto dropped = run_bounded({noisy, {}, {}, {"PATH"}}, 20s);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->error_output, "");
}

class PdfSinkTest : public ::testing::Test {
 protected:
  PdfProgramSettings settings(std::chrono::milliseconds limit = 10s) {
    PdfProgramSettings s;
    s.attempts = std::make_shared<SpoolerAttempts>();
    s.limit = limit;
    s.search_dir = dir_.path();
    s.temp_dir = temp_;
    return s;
  }
  void SetUp() override { fs::create_directory(temp_); }
  bool temp_empty() const { return fs::is_empty(temp_); }

  testing::TempDir dir_;
  fs::path temp_ = dir_.path() / "tmp";
  const std::string pdf_ = "%PDF-1.7\nbody";
};

TEST_F(PdfSinkTest, RunsTheProgramWithItsCommandLine) {
  const auto args = dir_.path() / "args";
  const auto copy = dir_.path() / "copy";
  write_script(dir_.path() / "ovra-pdf-print",
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args.string() +
                   "; stat -c %a \"$7\" >> " + args.string() + "; cp \"$7\" " + copy.string());
  SumatraSink sink("Sala 2 Laser", std::nullopt, settings());
  for (const auto& [copies, setting] : {std::pair{0u, "1x"}, {1u, "1x"}, {2u, "2x"}}) {
    ASSERT_TRUE(sink.print(bytes(pdf_), copies).has_value());
    const std::string got = read_whole(args);
    EXPECT_TRUE(got.starts_with("-print-to\nSala 2 Laser\n-print-settings\n" +
                                std::string(setting) + "\n-silent\n-exit-when-done\n" +
                                temp_.string() + "/ovra-" + std::to_string(::getpid()) + "-"))
        << got;
    EXPECT_TRUE(got.ends_with(".pdf\n600\n")) << got;
    EXPECT_EQ(read_whole(copy), pdf_);
    EXPECT_TRUE(temp_empty());
  }
}

// The program sees what a spooler client needs and the job id, never the agent's secrets: the
// station token and proxy credentials stay in the agent.
TEST_F(PdfSinkTest, ProgramGetsOnlyWhatItNeedsOfTheEnvironment) {
  const auto seen = dir_.path() / "env";
  write_script(dir_.path() / "ovra-pdf-print", "env > " + seen.string());
  const std::pair<const char*, const char*> agent_env[] = {
      {"OVRA_STATION_TOKEN", "ovstn_secret_token"},
      {"HTTPS_PROXY", "http://user:proxypass@127.0.0.1:3128"},
      {"https_proxy", "http://user:proxypass@127.0.0.1:3128"},
      {"ALL_PROXY", "http://user:proxypass@127.0.0.1:3128"},
      {"OVRA_JOB_ID", "agent-own"},
      {"CUPS_SERVER", "/run/cups/test.sock"},
      {"LC_TIME", "pt_BR.UTF-8"},
      {"LANG", "pt_BR.UTF-8"},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : agent_env) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  struct Case {
    std::string job_id;
    std::string passed;  // as OVRA_JOB_ID
  };
  const Case cases[] = {
      {"job-7", "job-7"},
      {"", ""},  // a test page is nobody's job, whatever the agent's own environment says
      {"a\x01b", "~" + cups::sha256_hex("a\x01b")},
  };
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    SumatraSink sink("P", std::nullopt, settings(), c.job_id);
    const auto printed = sink.print(bytes(pdf_), 1);
    EXPECT_TRUE(printed.has_value()) << printed.error().message;
    outputs.push_back(read_whole(seen));
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string env = "\n" + outputs[i];
    EXPECT_NE(env.find("\nOVRA_JOB_ID=" + cases[i].passed + "\n"), std::string::npos) << env;
    // Only an agent that asks for the stalled status is given it.
    EXPECT_NE(env.find("\nOVRA_PDF_STALLED_STATUS=5\n"), std::string::npos) << env;
    for (const char* kept :
         {"PATH=", "CUPS_SERVER=/run/cups/test.sock", "LANG=pt_BR.UTF-8", "LC_TIME=pt_BR.UTF-8"}) {
      EXPECT_NE(env.find(kept), std::string::npos) << kept << "\n" << env;
    }
    for (const char* secret : {"ovstn_secret_token", "proxypass", "PROXY", "proxy"}) {
      EXPECT_EQ(env.find(secret), std::string::npos) << secret << "\n" << env;
    }
  }
}

TEST_F(PdfSinkTest, FailuresGiveTheirPrintErrors) {
  const auto program = dir_.path() / "ovra-pdf-print";
  struct Case {
    std::string script;  // empty: no program at all
    std::string content;
    std::optional<fs::path> configured;
    ErrorCode code;
    std::string message;
  };
  const fs::path folder = dir_.path();
  const Case cases[] = {
      {"exit 0", "%PD", std::nullopt, ErrorCode::BadContent, "conteúdo não é PDF"},
      {"exit 0", "\xEF\xBB\xBF%PDF-1.4", std::nullopt, ErrorCode::BadContent, "conteúdo não é PDF"},
      {"exit 0", " %PDF-1.4", std::nullopt, ErrorCode::BadContent, "conteúdo não é PDF"},
      {"exit 0", pdf_, folder, ErrorCode::SpoolerError,
       "sumatra_path não existe: " + folder.string()},
      {"", pdf_, std::nullopt, ErrorCode::SpoolerError,
       "ovra-pdf-print não encontrado; configure sumatra_path"},
      {"exit 1", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 1)"},
      // Spooler trouble with nothing printed is worth a retry; a lost answer is not.
      {"exit 3", pdf_, std::nullopt, ErrorCode::SpoolerError,
       "ovra-pdf-print não conseguiu entregar o PDF ao spooler (exit code: 3)"},
      {"exit 4", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print perdeu a resposta do spooler; o PDF pode ter sido impresso (exit code: 4)"},
      // Status 5 means stalled only with our program's last line: a program that happens to
      // exit 5 on failure has its label reported, not taken as printed.
      {"exit 5", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 5)"},
      {"echo 'spooler-job=42 state=stopped' >&2; echo depois >&2; exit 5", pdf_, std::nullopt,
       ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 5): depois"},
      {"exit 6", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 6)"},
      // The last line the program wrote says why.
      {"echo primeira >&2; echo 'ovra-pdf-print: P: sem fontes' >&2; exit 1", pdf_, std::nullopt,
       ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (exit code: 1): ovra-pdf-print: P: sem "
       "fontes"},
      {"echo 'Release-Job(P): perdida' >&2; exit 4", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print perdeu a resposta do spooler; o PDF pode ter sido impresso (exit code: 4): "
       "Release-Job(P): perdida"},
      {"kill -9 $$", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print não conseguiu imprimir este PDF (signal: 9)"},
      {"exec sleep 60", pdf_, std::nullopt, ErrorCode::BadContent,
       "ovra-pdf-print travou com este PDF: não terminou em 0 s"},
  };
  for (const Case& c : cases) {
    fs::remove(program);
    if (!c.script.empty()) write_script(program, c.script);
    SumatraSink sink("P", c.configured, settings(200ms));
    auto result = sink.print(bytes(c.content), 1);
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error(), (domain::PrintError{c.code, c.message})) << c.script;
    EXPECT_TRUE(temp_empty()) << c.script;
  }
  // A configured program wins over the search; one that cannot run is an I/O failure.
  const auto not_executable = dir_.path() / "plain";
  std::ofstream(not_executable) << "data";
  SumatraSink sink("P", not_executable, settings());
  auto result = sink.print(bytes(pdf_), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::SpoolerError);
  EXPECT_EQ(result.error().message, "ovra-pdf-print: Permissão negada (os error 13)");
  EXPECT_TRUE(temp_empty());
  // A temporary folder that is missing.
  auto no_temp = settings();
  no_temp.temp_dir = dir_.path() / "missing";
  write_script(program, "exit 0");
  auto unwritable = SumatraSink("P", std::nullopt, no_temp).print(bytes(pdf_), 1);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().message.starts_with("gravar PDF temporário: criar "))
      << unwritable.error().message;
}

// A stalled job, told by the status and the line of our program, counts as printed and is
// logged with its spooler job.
TEST_F(PdfSinkTest, StalledStatusWithItsLineIsPrintedWithAWarning) {
  write_script(dir_.path() / "ovra-pdf-print",
               "echo 'ovra-pdf-print: Get-Jobs(P): parado' >&2; "
               "echo 'spooler-job=17 state=held' >&2; exit 5");
  log::testing::CaptureLogs logs;
  auto printed = SumatraSink("P", std::nullopt, settings(), "job-9").print(bytes(pdf_), 1);
  ASSERT_TRUE(printed.has_value()) << printed.error().message;
  const auto* warned =
      logs.find(log::Level::warn, "PDF parado no spooler após liberado; tido por impresso");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("job"), "job-9");
  EXPECT_EQ(warned->field("spooler_job"), "17");
  EXPECT_EQ(warned->field("state"), "trabalho 17 de P não terminou no spooler (retido)");
  EXPECT_TRUE(temp_empty());
}

TEST_F(PdfSinkTest, TemporaryFileThatCannotBeWrittenIsRemoved) {
  write_script(dir_.path() / "ovra-pdf-print", "exit 0");
  const std::string big = pdf_ + std::string(64 * 1024, 'x');
  // A file size limit makes the write fail part-way (EFBIG instead of the signal).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = SumatraSink("P", std::nullopt, settings()).print(bytes(big), 1);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "gravar PDF temporário: Arquivo muito grande (os error 27)");
  EXPECT_TRUE(temp_empty());
}

TEST(FindSumatra, ConfiguredPathHasNoFallback) {
  testing::TempDir dir;
  const auto program = write_script(dir.path() / "ovra-pdf-print", "exit 0");
  EXPECT_EQ(find_sumatra(std::nullopt, dir.path()), program);
  EXPECT_EQ(find_sumatra(dir.path() / "other", dir.path()), std::nullopt);
  EXPECT_EQ(find_sumatra(dir.path(), dir.path()), std::nullopt);
  EXPECT_EQ(find_sumatra(program, std::nullopt), program);
  EXPECT_EQ(find_sumatra(std::nullopt, dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace ovra::infrastructure::printer
