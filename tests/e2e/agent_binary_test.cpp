// The built ovra-agent as an operator runs it: `run` in the foreground and as the service, on a
// fresh data folder, against the test cloud and a loopback network printer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>

#include "agent_env.hpp"
#include "child_process.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"

namespace ovra::testing {
namespace {

using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::TempDir;
using namespace std::chrono_literals;

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(agent_binary())) GTEST_SKIP() << "ovra-agent not built";
    isolate_environment(dir_.path());
    put_file(config_path(),
             station_config(cloud_, dir_.path(), "Balcão", {{"Zebra", printer_.port()}}));
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::string out() const { return slurp(dir_.path() / "agent.out"); }
  std::string err() const { return slurp(dir_.path() / "agent.err"); }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(config_path().string());
    return std::make_unique<ChildProcess>(agent_binary(), args, dir_.path() / "agent.out",
                                          dir_.path() / "agent.err");
  }

  bool wait_online() {
    return cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit);
  }

  TempDir dir_;
  TestCloud cloud_;
  LoopbackPrinter printer_;
};

TEST_F(AgentBinary, PushedAndPolledJobsArriveByteExactAndTheHistoryAgreesWithTheReports) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  // The data folder is the agent's own: made by it, closed to everyone else.
  EXPECT_TRUE(std::filesystem::exists(data() / ".ovra-data-dir"));
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Over the socket.
  const std::string pushed = "^XA^FO20,20^FDempurrado\xC3\xA9^FS^XZ\r\n\x01\x02";
  cloud_.push_job(cloud_job(cloud_, "j-ws", "Zebra", pushed));
  ASSERT_EQ(printer_.wait_for_jobs(1, kLimit), std::vector<std::string>{pushed});
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-ws") == 1; }, kLimit));

  // The socket refused from now on: the agent polls, and the job only a poll offers arrives.
  cloud_.set_upgrade(UpgradeMode::Refuse, 503);
  cloud_.drop_ws();
  ASSERT_TRUE(cloud_.wait_until([&] { return !cloud_.ws_open(); }, kLimit));
  const std::string polled(70'000, 'Z');
  cloud_.push_job(cloud_job(cloud_, "j-poll", "Zebra", polled));
  const auto printed = printer_.wait_for_jobs(2, kLimit);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[1] == polled) << "polled job arrived with " << printed[1].size() << " bytes";
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-poll") == 1; }, kLimit));
  EXPECT_FALSE(cloud_.requests_to("GET", "/agent/jobs").empty());

  // A delivered report takes its entry out of the queue.
  EXPECT_TRUE(wait_for_folder(
      data() / "queue", [&] { return infrastructure::queue_pending_count(data() / "queue") == 0; },
      kLimit));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  EXPECT_THAT(out(), ::testing::HasSubstr("encerrando"));
  EXPECT_EQ(err(), "");

  // Each job once in the history, its outcome the final report the cloud got; nothing queued.
  auto history = infrastructure::read_history(data() / "history.jsonl");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  for (const auto& entry : *history) {
    const auto reports = cloud_.reports(entry.job_id);
    ASSERT_FALSE(reports.empty()) << entry.job_id;
    EXPECT_EQ(reports.back(), domain::history_outcome_name(entry.outcome)) << entry.job_id;
    EXPECT_EQ(cloud_.report_count(entry.job_id), 1u) << entry.job_id;
  }
  EXPECT_EQ((*history)[0].job_id, "j-ws");
  EXPECT_EQ((*history)[1].job_id, "j-poll");
  EXPECT_EQ(infrastructure::queue_pending_count(data() / "queue"), 0u);
}

// A job stored but not yet printed when the agent stopped is printed at the next start.
TEST_F(AgentBinary, TheNextRunReplaysWhatTheQueueHolds) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(kLimit), 0) << err();

  // A queue entry left by an earlier run, not yet printed.
  const std::string bytes = "^XA^FDda fila^FS^XZ";
  const std::string url = cloud_.add_content(bytes);
  put_file(data() / "queue" / "j-left.json",
           R"({"job":{"id":"j-left","printer_system_name":"Zebra","format":"zpl","copies":1,)"
           R"("content_url":")" +
               url + R"("},"attempts":0,"received_at":"2024-01-01T00:00:00Z"})");
  agent = start({"run"});
  EXPECT_EQ(printer_.wait_for_jobs(1, kLimit), std::vector<std::string>{bytes});
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-left") == 1; }, kLimit));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  EXPECT_THAT(out(), ::testing::HasSubstr("reprocessando trabalho da fila"));
}

// A CUPS queue of the private cupsd: the job goes through the spooler and its bytes reach the
// queue's device unchanged.
TEST_F(AgentBinary, AJobForACupsQueueArrivesByteExactThroughTheSpooler) {
  auto cupsd = infrastructure::testing::PrivateCupsd::start();
  ASSERT_TRUE(cupsd.has_value()) << cupsd.error();
  LoopbackPrinter device;
  ASSERT_TRUE((*cupsd)->add_raw_queue("Fila", device.port()).has_value());
  (*cupsd)->use();  // the agent inherits CUPS_SERVER
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  const std::string raw = "^XA^FDpelo spooler\xC3\xA7^FS^XZ\r\n";
  cloud_.push_job(cloud_job(cloud_, "j-cups", "Fila", raw));
  EXPECT_EQ(device.wait_for_jobs(1, kLimit), std::vector<std::string>{raw});
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-cups") == 1; }, kLimit));
  EXPECT_EQ(cloud_.reports("j-cups").back(), "done");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
}

// The service reports to systemd over NOTIFY_SOCKET and stops on SIGTERM, writing to its log
// file only.
TEST_F(AgentBinary, TheServiceReportsReadyThenStoppingAndEndsOnSigterm) {
  const std::string name = "@ovra-e2e-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  const timeval limit{static_cast<time_t>(kLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto receive = [&] {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };

  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  auto agent = start({"run", "--service"});
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(receive(), "READY=1");
  ASSERT_TRUE(wait_online()) << err();
  cloud_.push_job(cloud_job(cloud_, "j-svc", "Zebra", "^XA^XZ"));
  EXPECT_EQ(printer_.wait_for_jobs(1, kLimit), std::vector<std::string>{"^XA^XZ"});
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-svc") == 1; }, kLimit));

  agent->signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  ::close(fd);
  EXPECT_EQ(out(), "");
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(data() / "logs")) {
    logged += slurp(file.path());
  }
  EXPECT_THAT(logged, ::testing::HasSubstr("encerrando"));
}

// The agent's TLS test build and the CA it trusts, when this build folder has them.
struct TlsTestBuild {
  std::filesystem::path agent;
  TestCa ca;
};

std::optional<TlsTestBuild> tls_test_build() {
  const std::filesystem::path pki = OVRA_E2E_PKI_DIR;
  auto agent = agent_binary().parent_path() / "ovra-agent-e2e-tls";
  if (!std::filesystem::exists(agent) || !std::filesystem::exists(pki / "ca.key")) {
    return std::nullopt;
  }
  return TlsTestBuild{std::move(agent), TestCa{slurp(pki / "ca.pem"), slurp(pki / "ca.key")}};
}

// A station whose service speaks https and wss with a certificate of the test CA.
class AgentBinaryTls : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = tls_test_build();
    if (!tls_) GTEST_SKIP() << "the TLS test build is missing";
    isolate_environment(dir_.path());
    cloud_.emplace(TestCloudOptions{.tls = issue_server_pki(tls_->ca)});
    put_file(config_, station_config(*cloud_, dir_.path(), "Balcão", {{"Zebra", printer_.port()}}));
    ASSERT_TRUE(cloud_->base_url().starts_with("https://"));
  }

  ChildProcess start(const std::filesystem::path& binary, const std::string& name) {
    return ChildProcess(binary, {"run", "--config", config_.string()},
                        dir_.path() / (name + ".out"), dir_.path() / (name + ".err"));
  }
  std::string out(const std::string& name) const { return slurp(dir_.path() / (name + ".out")); }

  std::optional<TlsTestBuild> tls_;
  TempDir dir_;
  LoopbackPrinter printer_;
  std::optional<TestCloud> cloud_;
  std::filesystem::path config_ = dir_.path() / "config.toml";
};

// Over TLS: the test build that compiles in the build folder's CA prints; the shipped build, which
// trusts only the public roots, never gets past the handshake.
TEST_F(AgentBinaryTls, TheTestBuildPrintsOverTlsAndTheShippedBuildRefusesTheTestCa) {
  TestCloud& cloud = *cloud_;
  {
    ChildProcess shipped = start(agent_binary(), "shipped");
    EXPECT_TRUE(wait_for_folder(
        dir_.path(), [&] { return out("shipped").find("registro falhou") != std::string::npos; },
        kLimit));
    shipped.signal(SIGTERM);
    EXPECT_EQ(shipped.wait_exit(kLimit), 0);
    EXPECT_TRUE(cloud.requests_to("POST", "/agent/register").empty());
  }

  ChildProcess agent = start(tls_->agent, "agent");
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit)) << out("agent");
  cloud.push_job(cloud_job(cloud, "j-tls", "Zebra", "^XA^FDtls^FS^XZ"));
  EXPECT_EQ(printer_.wait_for_jobs(1, kLimit), std::vector<std::string>{"^XA^FDtls^FS^XZ"});
  EXPECT_TRUE(cloud.wait_until([&] { return cloud.report_count("j-tls") == 1; }, kLimit));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(kLimit), 0);
}

// A stop while a TLS request hangs on the service: the transfer thread is stopped and joined
// before the process exits, so OpenSSL is not torn down under it (that crashed the exit now and
// then). Several runs, since the fault showed in only some of them.
TEST_F(AgentBinaryTls, AStopWhileARequestHangsEndsCleanly) {
  TestCloud& cloud = *cloud_;
  cloud.script("POST", "/agent/register", Reply{.stall = true});
  for (std::size_t run = 1; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess agent = start(tls_->agent, "agent");
    ASSERT_TRUE(cloud.wait_until(
        [&] { return cloud.requests_to("POST", "/agent/register").size() == run; }, kLimit));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << slurp(dir_.path() / "agent.err");
  }
}

}  // namespace
}  // namespace ovra::testing
