// The built ovra-agent killed with SIGKILL at random moments of a 300-job run and started again,
// five times: every job ends once in the history, its final report reaches the service (a
// report the kill cut off on the wire was never proven delivered, so it is sent again), and a
// job is printed a second time only when a kill landed while it was printing. The random source is
// seeded (OVRA_TEST_SEED repeats a run) and the seed is printed.

#include <cups/cups.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string_view>

#include "agent_env.hpp"
#include "built.hpp"
#include "child_process.hpp"
#include "counting_printer.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"

namespace ovra::testing {
namespace {

using infrastructure::testing::TempDir;

constexpr std::size_t kJobs = 300;
constexpr int kKills = 5;

std::string job_id(std::size_t n, const char* prefix = "kill-job-") {
  char id[32];
  std::snprintf(id, sizeof id, "%s%03zu", prefix, n);
  return id;
}

std::string label(const std::string& id) { return "^XA^FO20,20^FD" + id + "^FS^XZ"; }

// The job a connection printed ("" for one cut off before its label).
std::string printed_job(const std::string& bytes, std::string_view prefix) {
  const auto at = bytes.find(prefix);
  const std::size_t size = prefix.size() + 3;
  return at == std::string::npos || at + size > bytes.size() ? std::string()
                                                             : bytes.substr(at, size);
}

std::map<std::string, int> count_prints(const std::vector<std::string>& printed,
                                        std::string_view prefix = "kill-job-") {
  std::map<std::string, int> counts;
  for (const auto& bytes : printed) ++counts[printed_job(bytes, prefix)];
  return counts;
}

// Jobs whose outcome the agent had saved: in the history, or on their queue entry.
std::set<std::string> finished_jobs(const std::filesystem::path& data) {
  std::set<std::string> finished;
  if (auto history = infrastructure::read_history(data / "history.jsonl")) {
    for (const auto& entry : *history) finished.insert(entry.job_id);
  }
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(data / "queue", ec)) {
    // Only entries: a temp file the kill left before its rename holds an outcome the agent
    // never saved (it removes such files at start).
    if (file.path().extension() != ".json") continue;
    const auto entry = nlohmann::json::parse(slurp(file.path()), nullptr, false);
    if (entry.is_object() && entry.contains("outcome") && !entry["outcome"].is_null()) {
      finished.insert(entry["job"]["id"].get<std::string>());
    }
  }
  return finished;
}

std::uint32_t test_seed() {
  if (const char* text = std::getenv("OVRA_TEST_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// Runs of one agent on one configuration; each run writes its own output files.
class AgentLives {
 public:
  AgentLives(std::filesystem::path dir, std::filesystem::path config)
      : dir_(std::move(dir)), config_(std::move(config)) {}

  std::unique_ptr<ChildProcess> start() {
    const std::string life = std::to_string(++lives_);
    return std::make_unique<ChildProcess>(
        agent_binary(), std::vector<std::string>{"run", "--config", config_.string()},
        dir_ / ("agent." + life + ".out"), dir_ / ("agent." + life + ".err"));
  }

  std::string output() const {
    std::string text;
    for (int life = 1; life <= lives_; ++life) {
      text += "--- run " + std::to_string(life) + "\n" +
              slurp(dir_ / ("agent." + std::to_string(life) + ".out"));
    }
    return text;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path config_;
  int lives_ = 0;
};

TEST(KillRestart, EveryJobEndsOnceAndIsPrintedAgainOnlyWhenAKillLandedWhilePrinting) {
  ASSERT_TRUE(built(agent_binary()));
  const std::uint32_t seed = test_seed();
  std::printf("seed %u (OVRA_TEST_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 random(seed);

  TempDir dir;
  isolate_environment(dir.path());
  TestCloud cloud({.resend_unacked = true});
  CountingPrinter printer;
  const auto config = dir.path() / "config.toml";
  put_file(config, station_config(cloud, dir.path(), "Balcão", {{"Zebra", printer.port()}}));
  const auto data = dir.path() / "data";
  AgentLives lives(dir.path(), config);

  auto agent = lives.start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit));
  for (std::size_t n = 0; n < kJobs; ++n) {
    cloud.push_job(cloud_job(cloud, job_id(n), "Zebra", label(job_id(n))));
  }
  auto unreported = [&] {
    std::string ids;
    for (std::size_t n = 0; n < kJobs; ++n) {
      if (cloud.report_count(job_id(n)) == 0) ids += " " + job_id(n);
    }
    return ids;
  };
  auto all_reported = [&] { return unreported().empty(); };

  std::map<std::string, int> may_reprint;  // kills that landed while the job was printing
  for (int kill = 0; kill < kKills; ++kill) {
    // A random moment: after a random number of further labels, some of them mid-connection.
    const std::size_t further = std::uniform_int_distribution<std::size_t>(1, 45)(random);
    const std::size_t target = printer.printed().size() + further;
    const bool mid_label = std::bernoulli_distribution(0.5)(random);
    ASSERT_TRUE(printer.wait(
        [&](const std::vector<std::string>& printed, std::size_t open) {
          return printed.size() >= target && (!mid_label || open > 0 || printed.size() > target);
        },
        kLimit))
        << "kill " << kill;
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait_exit(kLimit), 128 + SIGKILL);
    // Whatever the dead agent had sent has arrived once its connections are closed.
    ASSERT_TRUE(printer.settle(kLimit));
    ASSERT_TRUE(cloud.wait_until([&] { return !cloud.ws_open(); }, kLimit));
    const auto finished = finished_jobs(data);
    // The kill resets a connection with unread data, and the service's side then drops what it
    // had not read yet; an entry leaves the queue only once its report was proven read.
    for (const auto& id : finished) {
      EXPECT_TRUE(cloud.report_count(id) > 0 ||
                  std::filesystem::exists(infrastructure::queue_file_path(data / "queue", id)))
          << "kill " << kill + 1 << ": " << id << " left the queue unreported";
    }
    const auto printed = count_prints(printer.printed());
    std::printf("kill %d after %zu labels, %zu jobs finished\n", kill + 1, printer.printed().size(),
                finished.size());
    for (const auto& entry : printed) {
      if (!entry.first.empty() && !finished.contains(entry.first)) ++may_reprint[entry.first];
    }
    agent = lives.start();
  }

  ASSERT_TRUE(cloud.wait_until(all_reported, kLimit))
      << "never reported:" << unreported() << "\nagent logs:\n"
      << lives.output();
  // The last life may find every job reported already; a SIGTERM before it watches signals
  // would end it by default.
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit)) << lives.output();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << lives.output();

  auto history = infrastructure::read_history(data / "history.jsonl");
  ASSERT_TRUE(history.has_value());
  std::map<std::string, int> in_history;
  for (const auto& entry : *history) {
    ++in_history[entry.job_id];
    EXPECT_EQ(entry.outcome, domain::HistoryOutcome::Done) << entry.job_id;
  }
  const auto printed = count_prints(printer.printed());
  for (std::size_t n = 0; n < kJobs; ++n) {
    const std::string id = job_id(n);
    EXPECT_EQ(in_history[id], 1) << id;
    // The service may offer a job again whose acknowledgement it never saw, and the agent then
    // acknowledges it once more without printing it; a kill between a report and the removal
    // of its entry sends the report again. Every final report says done.
    std::vector<std::string> finals;
    for (const auto& status : cloud.reports(id)) {
      if (status != "ack") finals.push_back(status);
    }
    EXPECT_THAT(finals, ::testing::Each(::testing::Eq("done"))) << id;
    EXPECT_FALSE(finals.empty()) << id;
    const auto times = printed.contains(id) ? printed.at(id) : 0;
    EXPECT_GE(times, 1) << id;
    EXPECT_LE(times, 1 + (may_reprint.contains(id) ? may_reprint.at(id) : 0)) << id;
  }
}

// Waits until the private cupsd has no job left that has not ended; fails, naming the jobs left
// and their states, when one still has not within `limit` (a held one never does).
::testing::AssertionResult spooler_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    std::string left;
    for (int i = 0; i < count; ++i) {
      left += " " + std::to_string(jobs[i].id) + ":" + std::to_string(jobs[i].state);
    }
    cupsFreeJobs(count, jobs);
    if (count == 0) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "spooler jobs left (id:state):" << left;
    }
    pollfd none{};
    ::poll(&none, 0, 20);  // next check of a bounded loop: cupsd tells no one when it is idle
  }
}

// Through a CUPS queue a job prints once whenever the kill lands: its spooler job waits, held,
// until the agent has recorded that it lets it go, and a restarted agent settles what its jobs
// still pending left on the spooler before it sends anything.
TEST(KillRestart, ThroughTheSpoolerEveryJobPrintsExactlyOnce) {
  constexpr std::size_t kSpoolerJobs = 100;
  constexpr int kSpoolerKills = 4;
  ASSERT_TRUE(built(agent_binary()));
  const std::uint32_t seed = test_seed();
  std::printf("seed %u (OVRA_TEST_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 random(seed);

  TempDir dir;
  isolate_environment(dir.path());
  auto cupsd = infrastructure::testing::PrivateCupsd::start();
  ASSERT_TRUE(cupsd.has_value()) << cupsd.error();
  CountingPrinter printer;
  ASSERT_TRUE((*cupsd)->add_raw_queue("Fila", printer.port()).has_value());
  (*cupsd)->use();  // the agent inherits CUPS_SERVER
  TestCloud cloud({.resend_unacked = true});
  const auto config = dir.path() / "config.toml";
  put_file(config, station_config(cloud, dir.path(), "Balcão", {}));
  AgentLives lives(dir.path(), config);

  auto agent = lives.start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit));
  for (std::size_t n = 0; n < kSpoolerJobs; ++n) {
    cloud.push_job(cloud_job(cloud, job_id(n), "Fila", label(job_id(n))));
  }
  for (int kill = 0; kill < kSpoolerKills; ++kill) {
    const std::size_t further = std::uniform_int_distribution<std::size_t>(1, 20)(random);
    const std::size_t target = printer.printed().size() + further;
    ASSERT_TRUE(printer.wait([&](const std::vector<std::string>& printed,
                                 std::size_t) { return printed.size() >= target; },
                             kLimit))
        << "kill " << kill;
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait_exit(kLimit), 128 + SIGKILL);
    ASSERT_TRUE(cloud.wait_until([&] { return !cloud.ws_open(); }, kLimit));
    std::printf("kill %d after %zu labels\n", kill + 1, printer.printed().size());
    agent = lives.start();
  }
  auto unreported = [&] {
    std::string ids;
    for (std::size_t n = 0; n < kSpoolerJobs; ++n) {
      if (cloud.report_count(job_id(n)) == 0) ids += " " + job_id(n);
    }
    return ids;
  };
  ASSERT_TRUE(cloud.wait_until([&] { return unreported().empty(); }, kLimit))
      << "never reported:" << unreported() << "\nagent logs:\n"
      << lives.output();
  // As above: the last life must be up before it is asked to stop.
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit)) << lives.output();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << lives.output();
  // Every spooler job has ended (none waits held), and its label has arrived.
  ASSERT_TRUE(spooler_idle(kLimit)) << lives.output();
  ASSERT_TRUE(printer.settle(kLimit));

  const auto printed = count_prints(printer.printed());
  for (std::size_t n = 0; n < kSpoolerJobs; ++n) {
    const std::string id = job_id(n);
    EXPECT_EQ(printed.contains(id) ? printed.at(id) : 0, 1) << id;
    for (const auto& status : cloud.reports(id)) {
      if (status != "ack") {
        EXPECT_EQ(status, "done") << id;
      }
    }
  }
  EXPECT_EQ(printed.size(), kSpoolerJobs);  // nothing cut off, nothing else
}

// The last attempt of a job sent Release-Job, lost the answer and could not learn the spooler
// job's state: the job failed for good, though the spooler went on to print it. Its report
// delivered and its entry gone, the agent restarts and the service offers the job again: the new
// run looks for the earlier spooler job first, finds it printed, and sends nothing.
TEST(KillRestart, AJobThatFailedWithItsSpoolerJobUnknownIsNotPrintedAgainAfterARestart) {
  ASSERT_TRUE(built(agent_binary()));
  TempDir dir;
  isolate_environment(dir.path());
  auto cupsd = infrastructure::testing::PrivateCupsd::start();
  ASSERT_TRUE(cupsd.has_value()) << cupsd.error();
  CountingPrinter printer;
  ASSERT_TRUE((*cupsd)->add_raw_queue("Fila", printer.port()).has_value());
  infrastructure::testing::IppRelay relay((*cupsd)->socket_path());
  relay.use();  // the agent inherits CUPS_SERVER
  TestCloud cloud;
  const auto config = dir.path() / "config.toml";
  put_file(config, station_config(cloud, dir.path(), "Balcão", {}));
  const auto data = dir.path() / "data";
  AgentLives lives(dir.path(), config);
  const std::string id = job_id(0);

  // Every attempt fails: the first loses the answer to its Release-Job and every later look at
  // the spooler is cut off.
  relay.drop_next_release_answer();
  auto agent = lives.start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit));
  cloud.push_job(cloud_job(cloud, id, "Fila", label(id)));
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count(id) == 1; }, kLimit))
      << lives.output();
  EXPECT_TRUE(relay.release_answer_dropped());
  EXPECT_EQ(cloud.reports(id).back(), "failed");
  relay.set_refusing(false);
  // Stopped on purpose, the agent waits for the proof of its report and removes the entry.
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(kLimit), 0) << lives.output();
  ASSERT_FALSE(std::filesystem::exists(infrastructure::queue_file_path(data / "queue", id)));
  ASSERT_TRUE(spooler_idle(kLimit));
  ASSERT_TRUE(printer.settle(kLimit));
  ASSERT_EQ(count_prints(printer.printed())[id], 1);  // the spooler printed it after all

  agent = lives.start();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }, kLimit));
  cloud.push_job(cloud_job(cloud, id, "Fila", label(id)));
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count(id) == 2; }, kLimit))
      << lives.output();
  EXPECT_EQ(cloud.reports(id).back(), "done");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLimit), 0) << lives.output();
  ASSERT_TRUE(spooler_idle(kLimit));
  ASSERT_TRUE(printer.settle(kLimit));
  EXPECT_EQ(count_prints(printer.printed())[id], 1) << lives.output();
}

// A tmpfs of its own, unmounted again however the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes `file` until the disk takes not one byte more; false when another error came first.
  static bool fill(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'x');
    bool full = false;
    for (std::size_t size = block.size(); size > 0 && !full;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n >= 0) continue;
      if (errno != ENOSPC) break;
      if (size == 1) {
        full = true;
      } else {
        size /= 2;
      }
    }
    ::close(fd);
    return full;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// A station whose data folder lies on a small tmpfs of its own, with one network printer.
class KillRestartFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(built(agent_binary()));
    isolate_environment(dir_.path());
    if (!disk_.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here: " << disk_.error();
    std::filesystem::create_directories(data_);
    std::string text = station_config(cloud_, dir_.path(), "Balcão", {{"Zebra", printer_.port()}});
    const std::string usual = "data_dir = \"" + (dir_.path() / "data").string() + "\"";
    text.replace(text.find(usual), usual.size(), "data_dir = \"" + data_.string() + "\"");
    put_file(config_, text);
  }

  void push(const std::string& id) {
    cloud_.push_job(cloud_job(cloud_, id, "Zebra", "^XA^FD" + id + "^FS^XZ"));
  }
  bool fill_disk() const { return SmallDisk::fill(dir_.path() / "disk" / "filler"); }
  void free_disk() const { std::filesystem::remove(dir_.path() / "disk" / "filler"); }

  // Stops the agent, then checks that each of the `count` jobs named `prefix`N printed once and
  // was reported done once.
  void stop_and_expect_each_printed_once(ChildProcess& agent, const char* prefix,
                                         std::size_t count) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << lives_.output();
    ASSERT_TRUE(printer_.settle(kLimit));
    const auto printed = count_prints(printer_.printed(), prefix);
    for (std::size_t n = 0; n < count; ++n) {
      const auto id = job_id(n, prefix);
      EXPECT_EQ(printed.contains(id) ? printed.at(id) : 0, 1) << id;
      EXPECT_EQ(std::ranges::count(cloud_.reports(id), "done"), 1) << id;
    }
  }

  TempDir dir_;  // removed after the disk is unmounted
  SmallDisk disk_{dir_.path() / "disk"};
  std::filesystem::path data_ = dir_.path() / "disk" / "data";
  std::filesystem::path config_ = dir_.path() / "config.toml";
  TestCloud cloud_{{.resend_unacked = true}};
  CountingPrinter printer_;
  AgentLives lives_{dir_.path(), config_};
};

// The data folder's disk full to the last byte while printing is paused: the jobs pushed then
// cannot be stored, so they are not acknowledged. Killed before it prints, restarted with room
// again: the service offers them again, and each prints and is reported done exactly once.
TEST_F(KillRestartFullDisk, JobsThatFoundTheDiskFullAreOfferedAgainAfterAKillAndPrintOnce) {
  constexpr std::size_t kJobsOnFullDisk = 5;
  auto id = [](std::size_t n) { return job_id(n, "full-job-"); };
  put_file(data_ / "pause.json", R"({"paused":true})");
  auto agent = lives_.start();
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit)) << lives_.output();
  ASSERT_TRUE(fill_disk());
  for (std::size_t n = 0; n < kJobsOnFullDisk; ++n) push(id(n));
  constexpr std::string_view kUnstored = "falha ao persistir na fila";
  ASSERT_TRUE(wait_for_folder(
      dir_.path(), [&] { return occurrences(lives_.output(), kUnstored) >= kJobsOnFullDisk; },
      kLimit))
      << lives_.output();
  EXPECT_NE(lives_.output().find("(os error 28)"), std::string::npos) << lives_.output();
  agent->signal(SIGKILL);
  ASSERT_EQ(agent->wait_exit(kLimit), 128 + SIGKILL);
  ASSERT_TRUE(cloud_.wait_until([&] { return !cloud_.ws_open(); }, kLimit));
  for (std::size_t n = 0; n < kJobsOnFullDisk; ++n) {
    EXPECT_THAT(cloud_.reports(id(n)), ::testing::IsEmpty()) << id(n) << " acknowledged";
  }
  EXPECT_TRUE(printer_.printed().empty());

  free_disk();
  put_file(data_ / "pause.json", R"({"paused":false})");
  agent = lives_.start();
  auto all_done = [&] {
    for (std::size_t n = 0; n < kJobsOnFullDisk; ++n) {
      if (cloud_.report_count(id(n)) == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(cloud_.wait_until(all_done, kLimit)) << lives_.output();
  stop_and_expect_each_printed_once(*agent, "full-job-", kJobsOnFullDisk);
  for (std::size_t n = 0; n < kJobsOnFullDisk; ++n) {
    EXPECT_GE(std::ranges::count(cloud_.reports(id(n)), "ack"), 1) << id(n);
  }
}

// On the full disk and not paused, jobs print from memory, each reported done but not
// acknowledged. The poll that follows a lost session offers them again: the agent knows them as
// printed (in memory, the printed record being unwritable too), acknowledges them and prints
// nothing twice.
TEST_F(KillRestartFullDisk, JobsPrintedFromMemoryAreNotPrintedAgainWhenOfferedAgain) {
  constexpr std::size_t kJobsInMemory = 3;
  auto id = [](std::size_t n) { return job_id(n, "mem-job-"); };
  auto agent = lives_.start();
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit)) << lives_.output();
  ASSERT_TRUE(fill_disk());
  for (std::size_t n = 0; n < kJobsInMemory; ++n) push(id(n));
  auto every = [&](auto holds) {
    for (std::size_t n = 0; n < kJobsInMemory; ++n) {
      if (!holds(cloud_.reports(id(n)))) return false;
    }
    return true;
  };
  auto acked = [](const std::vector<std::string>& reports) {
    return std::ranges::count(reports, "ack") > 0;
  };
  auto reported = [](const std::vector<std::string>& reports) {
    return std::ranges::count(reports, "done") > 0;
  };
  ASSERT_TRUE(cloud_.wait_until([&] { return every(reported); }, kLimit)) << lives_.output();
  // Proven delivered first: a report still unproven when the session drops is sent again.
  ASSERT_TRUE(wait_for_folder(
      dir_.path(),
      [&] { return occurrences(lives_.output(), "relatório confirmado") >= kJobsInMemory; },
      kLimit))
      << lives_.output();
  EXPECT_TRUE(every([&](const auto& reports) { return !acked(reports); }));
  cloud_.drop_ws();
  ASSERT_TRUE(cloud_.wait_until([&] { return every(acked); }, kLimit)) << lives_.output();
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit)) << lives_.output();
  free_disk();
  stop_and_expect_each_printed_once(*agent, "mem-job-", kJobsInMemory);
}

}  // namespace
}  // namespace ovra::testing
