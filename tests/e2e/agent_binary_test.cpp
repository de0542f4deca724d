// The built ovra-agent as an operator runs it: `run` in the foreground and as the service, on a
// fresh data folder, against the test cloud and a loopback network printer.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent_env.hpp"
#include "built.hpp"
#include "child_process.hpp"
#include "lock_waiters.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/platform/unique_fd.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"

namespace ovra::testing {
namespace {

using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::TempDir;
using namespace std::chrono_literals;

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(built(agent_binary()));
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
  // Its entry goes once the delivery is proven; a drop before that would send it again by poll.
  ASSERT_TRUE(wait_for_folder(
      data() / "queue", [&] { return infrastructure::queue_pending_count(data() / "queue") == 0; },
      kLimit));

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

// A job created while no session is open goes out by poll only. When the polls fail until a new
// session has taken a newer job, the next successful poll must still offer it: the service
// passes over every job created up to the `after` it is given.
TEST_F(AgentBinary, AJobCreatedWhileNoSessionWasOpenArrivesAfterANewerOneWasPushed) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  cloud_.script("GET", "/agent/jobs", Reply{.status = 503});
  cloud_.set_upgrade(UpgradeMode::Refuse, 503);
  cloud_.drop_ws();
  ASSERT_TRUE(cloud_.wait_until([&] { return !cloud_.ws_open(); }, kLimit));
  cloud_.push_job(cloud_job(cloud_, "j-between", "Zebra", "entre sessões"));
  const auto polls = cloud_.requests_to("GET", "/agent/jobs").size();
  ASSERT_TRUE(cloud_.wait_until(
      [&] { return cloud_.requests_to("GET", "/agent/jobs").size() > polls; }, kLimit));

  cloud_.set_upgrade(UpgradeMode::Accept);
  ASSERT_TRUE(wait_online()) << out() << err();
  cloud_.push_job(cloud_job(cloud_, "j-newer", "Zebra", "mais nova"));
  ASSERT_EQ(printer_.wait_for_jobs(1, kLimit), std::vector<std::string>{"mais nova"});

  cloud_.clear_scripts();
  cloud_.set_upgrade(UpgradeMode::Refuse, 503);
  cloud_.drop_ws();
  const auto printed = printer_.wait_for_jobs(2, kLimit);
  ASSERT_EQ(printed.size(), 2u) << out();
  EXPECT_EQ(printed[1], "entre sessões");
  EXPECT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-between") == 1; }, kLimit));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
}

// A blocking client of the control socket: one request line out, one reply line back.
class SocketClient {
 public:
  explicit SocketClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto name = path.string();
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // A reply that never comes fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  nlohmann::json call(std::string_view method, const nlohmann::json& params = nullptr) {
    if (!send(method, params)) return nullptr;
    return reply();
  }

  // One request out, its reply left to come.
  bool send(std::string_view method, const nlohmann::json& params = nullptr) {
    nlohmann::json request{{"id", ++next_id_}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    const auto line = request.dump() + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }

  // Whether a reply, or the end of the connection, has arrived and waits to be read.
  bool answered() const {
    if (buffer_.find('\n') != std::string::npos) return true;
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // The next reply; null when none comes within the socket's limit.
  nlohmann::json reply() {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    auto reply = nlohmann::json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    return reply;
  }

 private:
  int fd_ = -1;
  int next_id_ = 0;
  std::string buffer_;
};

// A client of the agent's socket once the agent has made it; none after the time limit.
std::unique_ptr<SocketClient> connect_when_ready(TestCloud& cloud,
                                                 const std::filesystem::path& socket) {
  std::unique_ptr<SocketClient> client;
  if (!cloud.wait_until(
          [&] {
            client = std::make_unique<SocketClient>(socket);
            return client->connected();
          },
          kLimit)) {
    return nullptr;
  }
  return client;
}

TEST_F(AgentBinary, TheControlSocketShowsStatusPausesResumesListsQueueAndHistoryTestsAndDiagnoses) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  auto client = connect_when_ready(cloud_, dir_.path() / "agent.sock");
  ASSERT_NE(client, nullptr) << out() << err();

  auto status = client->call("status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["id"], 1);
  EXPECT_EQ(status["result"]["station_name"], "Balcão");
  EXPECT_EQ(status["result"]["api_url"], cloud_.base_url());
  EXPECT_EQ(status["result"]["paused"], false);
  EXPECT_EQ(status["result"]["queue_len"], 0);
  EXPECT_EQ(status["result"]["version"], "0.3.15");

  // The test runs as the agent's own user, so it may change things.
  auto paused = client->call("pause", {{"minutes", 0}});
  ASSERT_EQ(paused["ok"], true) << paused.dump();
  EXPECT_EQ(paused["result"], (nlohmann::json{{"paused", true}}));
  EXPECT_EQ(client->call("status")["result"]["paused"], true);

  // Held while paused: queued, listed, not printed.
  cloud_.push_job(cloud_job(cloud_, "j-held", "Zebra", "^XA^FDsegurado^FS^XZ"));
  nlohmann::json items;
  ASSERT_TRUE(cloud_.wait_until(
      [&] {
        items = client->call("queue.list")["result"]["items"];
        return items.size() == 1;
      },
      kLimit));
  EXPECT_EQ(items[0]["job_id"], "j-held");
  EXPECT_EQ(items[0]["state"], "waiting");
  EXPECT_EQ(client->call("status")["result"]["queue_len"], 1);
  EXPECT_TRUE(printer_.wait_for_jobs(0, 0ms).empty());

  auto resumed = client->call("resume");
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["result"], (nlohmann::json{{"paused", false}}));
  ASSERT_EQ(printer_.wait_for_jobs(1, kLimit).size(), 1u);
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-held") == 1; }, kLimit));

  nlohmann::json history;
  ASSERT_TRUE(cloud_.wait_until(
      [&] {
        history = client->call("history.list", {{"limit", 10}});
        return history["result"]["items"].size() == 1;
      },
      kLimit))
      << history.dump();
  EXPECT_EQ(history["result"]["items"][0]["job_id"], "j-held");
  EXPECT_EQ(history["result"]["items"][0]["outcome"], "done");

  // A test page found by its name in another letter case, printed on the configured printer.
  auto page = client->call("printers.test", {{"printer", "zebra"}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["result"], (nlohmann::json{{"format", "zpl"}, {"printer", "Zebra"}}));
  const auto printed = printer_.wait_for_jobs(2, kLimit);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[1].starts_with("^XA")) << printed[1];

  // The diagnosis of the running station, in the socket's form.
  auto doctor = client->call("doctor.run");
  ASSERT_EQ(doctor["ok"], true) << doctor.dump();
  EXPECT_EQ(doctor["result"]["os"], "linux");
  EXPECT_EQ(doctor["result"]["version"], "0.3.15");
  ASSERT_FALSE(doctor["result"]["checks"].empty());
  EXPECT_EQ(doctor["result"]["checks"][0]["id"], "config");

  // The agent's own log, newest lines last.
  auto tail = client->call("logs.tail", {{"lines", 5}});
  ASSERT_EQ(tail["ok"], true) << tail.dump();
  EXPECT_EQ(tail["result"]["lines"].size(), 5u) << tail.dump();

  // Names are matched exactly; a bad parameter is told apart from a bad name.
  auto unknown = client->call("Status");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"]["code"], "unknown_method");
  EXPECT_EQ(unknown["error"]["message"], "método desconhecido: Status");
  EXPECT_EQ(client->call("history.list", {{"limit", -1}})["error"]["code"], "bad_params");

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  // The socket file goes with the agent.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "agent.sock"));
}

// Stands in for a CUPS that takes connections and never answers. Until hold() it refuses them,
// so the agent starts at once with the configured printers only.
class SilentCups {
 public:
  SilentCups() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentCups() { release(); }
  SilentCups(const SilentCups&) = delete;
  SilentCups& operator=(const SilentCups&) = delete;

  std::uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  void hold() {
    ASSERT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
        changed_.notify_all();
      }
    });
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  bool wait_for_connections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return held_.size() >= count; });
  }
  // Closes the listener and every connection: what waits on them ends at once.
  void release() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(std::exchange(fd_, -1));
    std::lock_guard lock(mutex_);
    for (const int connection : held_) ::close(connection);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::thread thread_;
};

// A CUPS that takes the connection and never answers holds only the calls that list printers:
// meanwhile every other connection is answered at once, as the agent's other tasks are served.
TEST_F(AgentBinary, ACupsThatNeverAnswersHoldsOnlyTheCallsThatListPrinters) {
  SilentCups cups;
  ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  const auto socket = dir_.path() / "agent.sock";
  auto quick = connect_when_ready(cloud_, socket);
  ASSERT_NE(quick, nullptr) << out() << err();
  cups.hold();

  struct Case {
    std::string method;
    nlohmann::json params;
  };
  const std::vector<Case> cases = {{"printers.test", {{"printer", "Zebra"}}}, {"doctor.run", {}}};
  std::vector<std::unique_ptr<SocketClient>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    held.push_back(std::make_unique<SocketClient>(socket));
    SocketClient& slow = *held.back();
    ASSERT_TRUE(slow.connected());
    const auto before = cups.connections();
    ASSERT_TRUE(slow.send(c.method, c.params));
    ASSERT_TRUE(cups.wait_for_connections(before + 1));
    // The listing waits on CUPS now.
    EXPECT_EQ(quick->call("version")["ok"], true);
    EXPECT_EQ(quick->call("status")["ok"], true);
    EXPECT_FALSE(slow.answered()) << "answered before CUPS did";
  }
  // CUPS goes away: each held call ends with the configured printer.
  cups.release();
  auto page = held[0]->reply();
  EXPECT_EQ(page["result"], (nlohmann::json{{"format", "zpl"}, {"printer", "Zebra"}})) << page;
  auto doctor = held[1]->reply();
  ASSERT_EQ(doctor["ok"], true) << doctor;
  EXPECT_EQ(doctor["result"]["printers"].size(), 1u) << doctor;

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
}

// The methods of the running agent that only reach the control state or the service, each with
// its reply: the method list, the printers, a retry of a job between attempts, a reprint and a
// disconnection as the service answers them, a reconnection, the configuration, a deferral.
TEST_F(AgentBinary, TheRemainingMethodsAnswerThroughTheRunningAgent) {
  // A second printer that refuses connections: its job waits between attempts.
  SilentCups refusing;
  put_file(config_path(),
           station_config(cloud_, dir_.path(), "Balcão",
                          {{"Zebra", printer_.port()}, {"Desligada", refusing.port()}}));
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  auto client = connect_when_ready(cloud_, dir_.path() / "agent.sock");
  ASSERT_NE(client, nullptr) << out() << err();

  nlohmann::json methods = nlohmann::json::array();
  for (const char* name : {"version",          "status",          "printers.list",
                           "printers.rescan",  "printers.test",   "printers.scan_network",
                           "printers.install", "queue.list",      "queue.discard",
                           "queue.retry",      "pause",           "resume",
                           "history.list",     "history.reprint", "doctor.run",
                           "reconnect",        "config.get",      "config.set",
                           "logs.tail",        "update.defer",    "station.disconnect",
                           "events.subscribe"}) {
    methods.push_back(name);
  }
  const auto zebra = client->call("printers.list")["result"]["printers"];
  ASSERT_EQ(zebra.size(), 2u) << zebra;
  EXPECT_EQ(zebra[0]["system_name"], "Desligada");
  EXPECT_EQ(zebra[1]["system_name"], "Zebra");

  cloud_.push_job(cloud_job(cloud_, "j-espera", "Desligada", "^XA^FDespera^FS^XZ"));
  nlohmann::json items;
  // Nothing reaches the cloud while the job waits: the queue itself is watched.
  ASSERT_TRUE(infrastructure::testing::until(
      [&] {
        items = client->call("queue.list")["result"]["items"];
        return items.size() == 1 && items[0]["state"] == "retrying";
      },
      kLimit))
      << items << out();
  const auto sessions = cloud_.ws_sessions();

  cloud_.script("POST", "/agent/jobs/negado/retry", Reply{.status = 401, .body = "sem token"}, 1);
  cloud_.script("POST", "/agent/jobs/proibido/retry", Reply{.status = 403, .body = "outra conta"},
                1);
  cloud_.script("POST", "/agent/jobs/quebrou/retry", Reply{.status = 500, .body = "falhou"}, 1);
  cloud_.script("POST", "/agent/jobs/estranho/retry", Reply{.status = 201, .body = "[]"}, 1);
  cloud_.script("DELETE", "/agent/station", Reply{.status = 403, .body = "negado"}, 1);

  struct Case {
    std::string method;
    nlohmann::json params;
    nlohmann::json reply;  // the result, or the error when it has a code
  };
  auto refused = [](const std::string& code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}};
  };
  const std::vector<Case> cases = {
      {"version",
       nullptr,
       {{"can_mutate", true}, {"methods", methods}, {"os", "linux"}, {"version", "0.3.15"}}},
      {"printers.rescan", nullptr, {{"printers", zebra}}},
      {"queue.retry", {{"job_id", "j-espera"}}, {{"job_id", "j-espera"}, {"retrying", true}}},
      {"history.reprint",
       {{"job_id", "negado"}},
       refused("unauthorized", "API respondeu 401 Unauthorized: sem token")},
      {"history.reprint",
       {{"job_id", "proibido"}},
       refused("unauthorized", "API respondeu 403 Forbidden: outra conta")},
      {"history.reprint",
       {{"job_id", "quebrou"}},
       refused("api", "API respondeu 500 Internal Server Error: falhou")},
      {"history.reprint", {{"job_id", "estranho"}}, nullptr},  // an undecodable reply: "api"
      {"history.reprint", {{"job_id", "a b/ç?"}}, {{"job_id", "a b/ç?-reprint"}}},
      {"reconnect", nullptr, {{"requested", true}}},
      {"update.defer",
       {{"until_unix", 4102444800}},
       {{"update",
         {{"applying", false},
          {"available", nullptr},
          {"defer_until", 4102444800},
          {"last_error", nullptr},
          {"notes", nullptr},
          {"sha256", nullptr},
          {"size", nullptr},
          {"staged", false}}}}},
      {"station.disconnect", nullptr, refused("api", "API respondeu 403 Forbidden: negado")},
      {"station.disconnect", nullptr, {{"disconnected", true}}},
  };
  for (const Case& c : cases) {
    const auto got = client->call(c.method, c.params);
    SCOPED_TRACE(c.method + " " + c.params.dump() + " -> " + got.dump());
    if (c.reply.is_null()) {
      EXPECT_EQ(got["error"]["code"], "api");
    } else if (c.reply.contains("code")) {
      EXPECT_EQ(got["error"], c.reply);
    } else {
      EXPECT_EQ(got["result"], c.reply);
    }
  }
  // The reprint's id went as one path segment.
  const auto reprints = cloud_.requests_to("POST", "/agent/jobs/a%20b%2F%C3%A7%3F/retry");
  EXPECT_EQ(reprints.size(), 1u);
  // The reconnection opened a new session; the next attempt of the waiting job came at once.
  EXPECT_TRUE(cloud_.wait_until([&] { return cloud_.ws_sessions() > sessions; }, kLimit));
  ASSERT_TRUE(infrastructure::testing::until(
      [&] {
        items = client->call("queue.list")["result"]["items"];
        return items.size() == 1 && items[0]["attempts"] >= 2;
      },
      kLimit))
      << items;

  const auto config = client->call("config.get")["result"];
  EXPECT_EQ(config["station_name"], "Balcão");
  EXPECT_EQ(config["poll_interval_secs"], 1);
  EXPECT_EQ(config["token_source"], "file");
  EXPECT_EQ(config["path"], config_path().string());
  EXPECT_EQ(config["data_dir"], data().string());
  EXPECT_EQ(config["network_printers"].size(), 2u);
  EXPECT_EQ(config["token"].get<std::string>().find(cloud_.options().token), std::string::npos);
  // Cleared again without params.
  EXPECT_EQ(client->call("update.defer")["result"]["update"]["defer_until"], nullptr);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  // The disconnection is logged once, as a warning; the agent ran on.
  const std::string log = out();
  const std::string line = "estação desconectada da conta pela interface local";
  const auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(at, log.rfind(line));
  const auto begins = log.rfind('\n', at);
  const std::string whole =
      log.substr(begins == std::string::npos ? 0 : begins + 1, log.find('\n', at) - begins);
  EXPECT_NE(whole.find("WARN"), std::string::npos) << whole;
}

// A job held by a pause and then discarded through the socket: gone from the queue, in the
// history as discarded, reported to the cloud as canceled, never printed.
TEST_F(AgentBinary, ADiscardedJobLeavesTheQueueIsRecordedAndTheCloudHearsOfIt) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  auto client = connect_when_ready(cloud_, dir_.path() / "agent.sock");
  ASSERT_NE(client, nullptr) << out() << err();
  ASSERT_EQ(client->call("pause")["ok"], true);
  cloud_.push_job(cloud_job(cloud_, "j-drop", "Zebra", "^XA^FDdescartado^FS^XZ"));
  ASSERT_TRUE(cloud_.wait_until(
      [&] { return client->call("queue.list")["result"]["items"].size() == 1; }, kLimit));

  struct Case {
    std::string method;
    nlohmann::json params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"queue.discard",
       {{"job_id", "nenhum"}},
       "not_found",
       "trabalho não está pendente na fila local"},
      {"queue.retry", nullptr, "not_found", "trabalho não está pendente na fila local"},
      {"queue.retry",
       {{"job_id", "j-drop"}},
       "not_retrying",
       "o trabalho não está esperando nova tentativa"},
      {"queue.discard", {{"job_id", 7}}, "bad_params", ""},
  };
  for (const auto& c : refused) {
    auto reply = client->call(c.method, c.params);
    EXPECT_EQ(reply["ok"], false) << c.method << " " << reply.dump();
    EXPECT_EQ(reply["error"]["code"], c.code) << c.method << " " << reply.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(reply["error"]["message"], c.message) << c.method;
    }
  }

  auto discarded = client->call("queue.discard", {{"job_id", "j-drop"}});
  ASSERT_EQ(discarded["ok"], true) << discarded.dump();
  EXPECT_EQ(discarded["result"], (nlohmann::json{{"discarded", true}, {"job_id", "j-drop"}}));
  EXPECT_TRUE(client->call("queue.list")["result"]["items"].empty());
  auto history = client->call("history.list", {{"outcome", "discarded"}});
  ASSERT_EQ(history["result"]["items"].size(), 1u) << history.dump();
  EXPECT_EQ(history["result"]["items"][0]["job_id"], "j-drop");
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j-drop") >= 1; }, kLimit));
  EXPECT_EQ(cloud_.reports("j-drop").back(), "canceled");
  EXPECT_EQ(client->call("queue.discard", {{"job_id", "j-drop"}})["error"]["code"], "not_found");

  ASSERT_EQ(client->call("resume")["ok"], true);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  EXPECT_TRUE(printer_.wait_for_jobs(0, 0ms).empty());
}

// A printer nobody listens on: the job's error carries the system's text in Portuguese, the same
// whatever locale the agent is started in (a service has none).
TEST_F(AgentBinary, AJobToAClosedPortFailsWithThePortugueseSystemTextInEveryLocale) {
  std::uint16_t closed_port = 0;
  { closed_port = LoopbackPrinter().port(); }
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão",
                                         {{"Zebra", printer_.port()}, {"Fechada", closed_port}}));
  const std::string expected =
      "conectar em 127.0.0.1:" + std::to_string(closed_port) + ": Conexão recusada (os error 111)";
  int round = 0;
  for (const char* lang : {static_cast<const char*>(nullptr), "C", "pt_BR.UTF-8"}) {
    SCOPED_TRACE(lang != nullptr ? lang : "no LANG");
    ::unsetenv("LC_ALL");
    ::unsetenv("LANGUAGE");
    if (lang != nullptr) {
      ::setenv("LANG", lang, 1);
    } else {
      ::unsetenv("LANG");
    }
    auto agent = start({"run"});
    ::unsetenv("LANG");
    ++round;
    ASSERT_TRUE(cloud_.wait_until(
        [&] { return cloud_.ws_open() && cloud_.ws_sessions() >= static_cast<std::size_t>(round); },
        kLimit))
        << out() << err();
    const std::string id = "j-fechada-" + std::to_string(round);
    cloud_.push_job(cloud_job(cloud_, id, "Fechada", "^XA^FDninguem^FS^XZ"));
    // The report of its failed attempt, as the service gets it.
    nlohmann::ordered_json failed;
    ASSERT_TRUE(cloud_.wait_until(
        [&] {
          for (const auto& message : cloud_.agent_messages()) {
            if (message.value("job_id", "") == id && message.contains("message")) {
              failed = message;
              return true;
            }
          }
          return false;
        },
        kLimit))
        << out() << err();
    EXPECT_EQ(failed.value("error", ""), "printer_offline");
    EXPECT_EQ(failed.value("message", ""), expected);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
  }
}

// Two clients change different settings at the same moment while another process (as `pair`
// does) is in the middle of its own save: all three changes reach the file, and the pass that
// starts after the restart runs with them.
TEST_F(AgentBinary, TwoRacingConfigChangesAreBothSavedAndTheRestartedPassRunsWithThem) {
  auto agent = start({"run"});
  ASSERT_TRUE(wait_online()) << out() << err();
  const auto socket = dir_.path() / "agent.sock";
  auto first = connect_when_ready(cloud_, socket);
  ASSERT_NE(first, nullptr) << out() << err();
  SocketClient second(socket);
  ASSERT_TRUE(second.connected());

  // A broken setting changes nothing.
  const auto before = slurp(config_path());
  auto refused = first->call("config.set", {{"poll_interval_secs", 0}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "invalid_config");
  EXPECT_EQ(slurp(config_path()), before);

  nlohmann::json renamed;
  nlohmann::json slowed;
  {
    std::atomic<int> answered = 0;
    std::optional<std::jthread> a, b;  // joined once the lock below is let go
    // The other process has read the file and not written it yet.
    infrastructure::detail::UniqueFd held(
        ::open(infrastructure::config_lock_path(config_path()).c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto other = infrastructure::read_config_file(config_path());
    ASSERT_TRUE(other.has_value());
    other->log_level = "debug";

    a.emplace([&] {
      renamed = first->call("config.set", {{"station_name", "Balcão Novo"}});
      ++answered;
    });
    b.emplace([&] {
      slowed = second.call("config.set", {{"poll_interval_secs", 7}});
      ++answered;
    });
    // The agent says when it finds the lock taken and waits; a save that went ahead would
    // answer first.
    EXPECT_TRUE(infrastructure::testing::until([&] {
      return answered == 2 ||
             (out() + err()).find("config.toml em uso por outra gravação") != std::string::npos;
    }));
    EXPECT_EQ(answered, 0) << "the agent saved while another process was saving";
    ASSERT_TRUE(infrastructure::write_private_atomic(
        config_path(), infrastructure::config_to_toml(*other).value()));
  }
  ASSERT_EQ(renamed["ok"], true) << renamed.dump();
  ASSERT_EQ(slowed["ok"], true) << slowed.dump();
  EXPECT_EQ(renamed["result"]["restarting"], true);
  EXPECT_EQ(renamed["result"]["path"], config_path().string());
  EXPECT_EQ(renamed["result"]["config"]["station_name"], "Balcão Novo");
  EXPECT_EQ(slowed["result"]["config"]["poll_interval_secs"], 7);

  auto saved = infrastructure::read_config_file(config_path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->station_name, "Balcão Novo");
  EXPECT_EQ(saved->poll_interval_secs, 7u);
  EXPECT_EQ(saved->log_level, "debug");
  EXPECT_EQ(saved->station_token, cloud_.options().token);

  // The restart closes the old connections; a new one reaches the next pass.
  nlohmann::json status;
  ASSERT_TRUE(cloud_.wait_until(
      [&] {
        SocketClient next(socket);
        if (!next.connected()) return false;
        status = next.call("status");
        return status["result"]["station_name"] == "Balcão Novo";
      },
      kLimit))
      << status.dump() << err();
  EXPECT_EQ(first->call("status"), nullptr);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << err();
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
    ASSERT_TRUE(tls_) << "the TLS test build (ovra-agent-e2e-tls and its test CA) is missing";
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
