// ovra-bench: the built ovra-agent measured against the test cloud, loopback printers and a
// private cupsd, all on this machine. Prints one table of figures beside their aims. Not a test:
// the figures depend on the machine and on what else runs on it.
//
//   ovra-bench [--agent PATH] [--latency-jobs N] [--spooler-jobs N] [--burst N] [--replay N]
//              [--idle-secs S] [--rounds N]
//
// Everything listens on 127.0.0.1 or a Unix socket in a temporary folder; the agent, cupsd and
// every lp started are ended by their own pid.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_env.hpp"
#include "child_process.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"

namespace ovra::bench {

namespace fs = std::filesystem;
using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::PrivateCupsd;
using infrastructure::testing::TempDir;
using testing::ChildProcess;
using testing::TestCloud;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kJobLimit = 30s;  // one job, or one program, that takes longer stops the bench
constexpr const char* kNetPrinter = "Bench-Rede";
constexpr const char* kQueue = "Bench-Fila";
constexpr const char* kLogLevel =
    "info,ovra_application::services::transport=debug,"
    "ovra_application::use_cases::process_job=debug,"
    "ovra_infrastructure::printer::spooler_sink=debug";

// The stages of one job's path, in order, and the log line (message) or printer event that
// marks the end of each one. The first is the push, timed by the bench.
enum class PrinterEvent { None, Accepted, LastByte };
struct Stage {
  const char* name;     // what the time up to this mark was spent on
  const char* message;  // the agent's log message; nullptr for a printer event
  PrinterEvent event = PrinterEvent::None;
};
constexpr Stage kStages[] = {
    {"job.new sent -> read by the agent", "job.new lido"},
    {"read -> stored in the queue (durable)", "trabalho recebido"},
    {"stored -> taken by the worker", "trabalho tomado pelo worker"},
    {"taken -> content downloaded", "conteúdo baixado"},
    {"downloaded -> printer connection accepted", nullptr, PrinterEvent::Accepted},
    {"accepted -> last byte at the printer", nullptr, PrinterEvent::LastByte},
    {"last byte -> print finished in the agent", "impresso"},
    {"finished -> outcome saved (durable)", "resultado gravado"},
    {"saved -> history line written", "histórico gravado"},
    {"history -> report sent", "relatório enviado"},
    {"sent -> report proven (pong)", "relatório confirmado"},
};
// The spooler path up to the last byte: the agent's steps on cupsd, then the queue's backend.
constexpr Stage kSpoolerStages[] = {
    {"job.new sent -> taken by the worker", "trabalho tomado pelo worker"},
    {"taken -> content downloaded", "conteúdo baixado"},
    {"downloaded -> spooler job created, held (connect, Create-Job)", "trabalho do spooler criado"},
    {"created -> document accepted (Send-Document)", "documento aceito pelo spooler"},
    {"accepted -> release recorded (durable)", "liberação registrada"},
    {"recorded -> released (Release-Job, job start)", "trabalho do spooler liberado"},
    {"released -> backend's connection accepted", nullptr, PrinterEvent::Accepted},
    {"backend accepted -> last byte at the printer", nullptr, PrinterEvent::LastByte},
};

std::atomic<bool> interrupted{false};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
  if (interrupted) throw Failure("interrupted");
  if (!ok) throw Failure(what);
}

struct Options {
  fs::path agent;
  std::size_t latency_jobs = 1000;
  std::size_t spooler_jobs = 200;
  std::size_t burst = 1000;
  std::size_t replay = 10000;
  std::chrono::seconds idle{10};
  std::size_t rounds = 2;  // of the latency and throughput runs
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest-rank percentile of `samples` (sorted in place).
double percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A line of /proc/<pid>/status (or a task's), as a number; 0 when missing.
std::uint64_t status_field(const fs::path& status, std::string_view field) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Context switches (voluntary and not) of every thread of `pid`, by thread id.
std::map<std::string, std::uint64_t> switches_by_thread(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto status = task.path() / "status";
    out[task.path().filename().string()] = status_field(status, "voluntary_ctxt_switches") +
                                           status_field(status, "nonvoluntary_ctxt_switches");
  }
  return out;
}

// One row of the table: what, the figure, its aim and whether it meets it.
struct Row {
  std::string what;
  std::string measured;
  std::string aim;
  std::optional<bool> met;
};

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)) {}

  void run() {
    set_up();
    start_agent();
    check(wait_online(), "the agent did not connect to the test cloud: " + agent_log());
    measure_idle("idle after start");
    measure_tcp_latency();
    measure_spooler_latency();
    measure_throughput();
    measure_idle("idle after the runs");
    // The same load again: memory the first round left held must not grow a second time.
    for (std::size_t round = 2; round <= options_.rounds; ++round) {
      repeat_load();
      measure_idle("idle after round " + std::to_string(round) + " of the runs");
    }
    measure_replay();
    stop_agent();
    measure_binary();
  }

  const std::vector<Row>& rows() const { return rows_; }

 private:
  void set_up() {
    testing::isolate_environment(dir_.path());
    auto cupsd = PrivateCupsd::start();
    check(cupsd.has_value(), cupsd ? std::string() : cupsd.error());
    cupsd_ = std::move(*cupsd);
    const auto queue = cupsd_->add_raw_queue(kQueue, device_.port());
    check(queue.has_value(), queue ? std::string() : queue.error());
    cupsd_->use();  // the agent and lp inherit CUPS_SERVER

    // A station as an operator configures it: default intervals, info logging; only the debug
    // lines that mark a job's stages are added.
    testing::put_file(
        config(), "api_url = \"" + cloud_.base_url() + "\"\nstation_token = \"" +
                      cloud_.options().token + "\"\nstation_name = \"Bancada\"\n" +
                      "log_level = \"" + kLogLevel + "\"\ndata_dir = \"" + data().string() +
                      "\"\n" + "ipc_path = \"" + (dir_.path() / "agent.sock").string() + "\"\n\n" +
                      "[[printers.network]]\nname = \"" + kNetPrinter +
                      "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(net_.port()) +
                      "\nkind = \"zpl\"\n");
  }

  fs::path config() const { return dir_.path() / "config.toml"; }
  fs::path data() const { return dir_.path() / "data"; }
  std::string agent_log() const {
    return testing::slurp(dir_.path() / "agent.out") + testing::slurp(dir_.path() / "agent.err");
  }

  void start_agent() {
    agent_ = std::make_unique<ChildProcess>(
        options_.agent, std::vector<std::string>{"run", "--config", config().string()},
        dir_.path() / "agent.out", dir_.path() / "agent.err");
  }

  void stop_agent() {
    agent_->signal(SIGTERM);
    const auto status = agent_->wait_exit(kJobLimit);
    check(status == 0, "the agent did not stop cleanly: " + agent_log());
    agent_.reset();
  }

  bool wait_online() {
    return cloud_.wait_until([&] { return cloud_.ws_open() || interrupted; }, kJobLimit) &&
           !interrupted;
  }

  bool wait_reports(std::size_t total, std::chrono::milliseconds limit) {
    return cloud_.wait_until([&] { return cloud_.final_report_total() >= total || interrupted; },
                             limit) &&
           !interrupted;
  }

  // A job whose content the cloud serves; the id is in the bytes, so each print is told apart.
  nlohmann::ordered_json job(const std::string& id, const std::string& printer,
                             const std::string& format, const std::string& content) {
    nlohmann::ordered_json job;
    job["id"] = id;
    job["printer_system_name"] = printer;
    job["format"] = format;
    job["copies"] = 1;
    job["content_url"] = cloud_.add_content(content);
    job["title"] = "Bancada";
    return job;
  }

  std::string last_report(const std::string& id) const {
    const auto reports = cloud_.reports(id);
    return reports.empty() ? std::string() : reports.back();
  }

  static std::string label(const std::string& id) {
    return "^XA^CF0,30^FO20,20^FD" + id + "^FS^FO20,60^BCN,60^FD0123456789^FS^XZ\r\n";
  }

  // Latency of one job sent alone: from job.new to the last byte at `printer`; returns once
  // its final report is in, so the next job finds the agent idle.
  double agent_job(LoopbackPrinter& printer, std::size_t& next_print, const std::string& id,
                   const std::string& printer_name, const std::string& format, bool timed = false) {
    const std::string content = label(id);
    auto pushed = job(id, printer_name, format, content);
    const std::size_t reports = cloud_.final_report_total();
    const auto start = Clock::now();
    const auto start_wall = std::chrono::system_clock::now();
    cloud_.push_job(std::move(pushed));
    const auto print = printer.wait_for_print(next_print++, kJobLimit);
    if (timed && print) {
      // The printer's times are on the steady clock, the log's on the wall clock.
      const auto wall = [&](Clock::time_point at) {
        return start_wall +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(at - start);
      };
      timed_[id] = Marks{start_wall, wall(print->accepted), wall(print->last_byte)};
    }
    check(print.has_value(), id + " never reached the printer: " + agent_log());
    check(print->bytes == content,
          id + " arrived changed (" + std::to_string(print->bytes.size()) + " bytes)");
    check(wait_reports(reports + 1, kJobLimit), id + ": no final report");
    check(last_report(id) == "done", id + ": reported " + last_report(id));
    return ms_between(start, print->last_byte);
  }

  // The same bytes through the same queue with lp -o raw: from starting lp to the last byte.
  double lp_job(const std::string& id) {
    const std::string content = label(id);
    const auto file = dir_.path() / "lp-job";
    testing::put_file(file, content);
    const auto start = Clock::now();
    ChildProcess lp("/usr/bin/lp", {"-d", kQueue, "-o", "raw", "-t", id, file.string()},
                    dir_.path() / "lp.out", dir_.path() / "lp.err");
    check(lp.wait_exit(kJobLimit) == 0, "lp failed: " + testing::slurp(dir_.path() / "lp.err"));
    const auto print = device_.wait_for_print(next_device_++, kJobLimit);
    check(print.has_value() && print->bytes == content, id + " (lp) did not arrive unchanged");
    return ms_between(start, print->last_byte);
  }

  void latency_rows(const std::string& what, std::vector<double> samples,
                    std::optional<double> p50_aim) {
    const std::size_t n = samples.size();
    const double p50 = percentile(samples, 0.50);
    const double p99 = percentile(samples, 0.99);
    rows_.push_back({what + ", p50 (" + std::to_string(n) + " jobs, one at a time)",
                     fixed(p50, 2) + " ms", p50_aim ? "<= " + fixed(*p50_aim, 0) + " ms" : "-",
                     p50_aim ? std::optional<bool>(p50 <= *p50_aim) : std::nullopt});
    rows_.push_back({what + ", p99", fixed(p99, 2) + " ms", "-", std::nullopt});
    p50s_[what] = p50;
  }

  // The agent's jobs and durable writes by the bench take turns, so the disk's floor is measured
  // under the same load as the path that waits on it.
  void measure_tcp_latency() {
    progress("TCP printer latency, " + std::to_string(options_.latency_jobs) +
             " jobs, each followed by a durable write of the bench's own");
    std::vector<double> samples;
    std::vector<double> floor;
    for (std::size_t i = 0; i < options_.latency_jobs; ++i) {
      samples.push_back(
          agent_job(net_, next_net_, "tcp-" + std::to_string(i), kNetPrinter, "zpl", true));
      floor.push_back(durable_write(i));
    }
    const double tcp_p50 = percentile(samples, 0.50);
    latency_rows("TCP printer: job.new to last byte", std::move(samples), 2.0);
    disk_floor_ = percentile(floor, 0.50);
    const double floor_p99 = percentile(floor, 0.99);
    rows_.push_back({"disk floor: durable write (write, fsync, rename, fsync folder), p50 / p99",
                     fixed(disk_floor_, 2) + " / " + fixed(floor_p99, 2) + " ms", "-",
                     std::nullopt});
    rows_.push_back({"TCP printer p50 / disk floor p50", fixed(tcp_p50 / disk_floor_, 1) + "x", "-",
                     std::nullopt});
    stage_rows("TCP path", kStages, "job.new to report proven", "tcp-");
  }

  // A time per job beside the disk's floor.
  void per_job_row(const std::string& what, double ms,
                   std::optional<double> aim_floors = std::nullopt) {
    const double floors = ms / disk_floor_;
    rows_.push_back({what + " (in disk floors)", fixed(ms, 2) + " ms = " + fixed(floors, 1) + "x",
                     aim_floors ? "<= " + fixed(*aim_floors, 0) + "x" : "-",
                     aim_floors ? std::optional<bool>(floors <= *aim_floors) : std::nullopt});
  }

  // One durable replacement of a file the size of a queue entry, as the queue store does it.
  double durable_write(std::size_t i) {
    const fs::path folder = data() / "bench-floor";
    fs::create_directories(folder);
    const std::string body(600, static_cast<char>('a' + i % 26));
    const auto target = folder / "entry.json";
    const auto temporary = folder / "entry.json.tmp";
    const auto start = Clock::now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "durable write: open failed");
    const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    check(written && synced, "durable write: write or fsync failed");
    check(::rename(temporary.c_str(), target.c_str()) == 0, "durable write: rename failed");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0 && ::fsync(dir) == 0, "durable write: fsync of the folder failed");
    ::close(dir);
    return ms_between(start, Clock::now());
  }

  // Where a path's time goes: each stage's share, from the agent's debug lines and the
  // printer's own times, beside the disk's floor. Only the timed jobs whose id starts with
  // `prefix` count.
  void stage_rows(const std::string& path, std::span<const Stage> stages, const std::string& span,
                  const std::string& prefix) {
    const auto marks = log_marks(stages);
    std::vector<std::vector<double>> spans(stages.size());
    std::size_t complete = 0;
    for (const auto& [id, timed] : timed_) {
      const auto logged = marks.find(id);
      if (!id.starts_with(prefix) || logged == marks.end()) continue;
      std::vector<std::optional<std::chrono::system_clock::time_point>> at(stages.size() + 1);
      at[0] = timed.pushed;
      for (std::size_t k = 0; k < stages.size(); ++k) {
        if (stages[k].event == PrinterEvent::Accepted) {
          at[k + 1] = timed.accepted;
        } else if (stages[k].event == PrinterEvent::LastByte) {
          at[k + 1] = timed.last_byte;
        } else if (const auto found = logged->second.find(stages[k].message);
                   found != logged->second.end()) {
          at[k + 1] = found->second;
        }
      }
      if (!std::ranges::all_of(at, [](const auto& t) { return t.has_value(); })) continue;
      ++complete;
      for (std::size_t k = 0; k < stages.size(); ++k) {
        spans[k].push_back(std::chrono::duration<double, std::milli>(*at[k + 1] - *at[k]).count());
      }
    }
    rows_.push_back({path + " by stage (" + std::to_string(complete) + " jobs), p50 / p99, " +
                         "p50 in disk floors",
                     "", "", std::nullopt});
    double sum = 0;
    for (std::size_t k = 0; k < stages.size(); ++k) {
      const double p50 = percentile(spans[k], 0.50);
      const double p99 = percentile(spans[k], 0.99);
      sum += p50;
      rows_.push_back(
          {std::string("  ") + stages[k].name,
           fixed(p50, 2) + " / " + fixed(p99, 2) + " ms = " + fixed(p50 / disk_floor_, 1) + "x",
           "-", std::nullopt});
    }
    rows_.push_back({"  sum of the stages' p50, " + span,
                     fixed(sum, 2) + " ms = " + fixed(sum / disk_floor_, 1) + "x", "-",
                     std::nullopt});
  }

  // For each job, when the agent logged each stage's message (its first such line).
  std::map<std::string, std::map<std::string, std::chrono::system_clock::time_point>> log_marks(
      std::span<const Stage> stages) const {
    std::map<std::string, std::map<std::string, std::chrono::system_clock::time_point>> out;
    std::ifstream in(dir_.path() / "agent.out");
    for (std::string line; std::getline(in, line);) {
      line = without_colour(line);
      // "2026-01-01T00:00:00.000000Z DEBUG target: message job=ID ..."
      const auto colon = line.find(": ");
      if (colon == std::string::npos || line.size() < 27) continue;
      const auto stamp = wall_time(line.substr(0, 27));
      if (!stamp) continue;
      const std::string rest = line.substr(colon + 2);
      for (const auto& stage : stages) {
        if (stage.message == nullptr) continue;
        const std::string message = stage.message;
        if (!rest.starts_with(message + " ")) continue;
        const auto id = field(rest, rest.find(" job=") != std::string::npos ? "job" : "id");
        if (id) out[*id].try_emplace(message, *stamp);
      }
    }
    return out;
  }

  static std::string without_colour(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      out += line[i];
    }
    return out;
  }

  static std::optional<std::string> field(const std::string& rest, const std::string& name) {
    const auto at = rest.find(" " + name + "=");
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + name.size() + 2;
    return rest.substr(from, rest.find(' ', from) - from);
  }

  static std::optional<std::chrono::system_clock::time_point> wall_time(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, micros = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &y, &mo, &d, &h, &mi, &sec,
                    &micros) != 7) {
      return std::nullopt;
    }
    const std::chrono::sys_days day{std::chrono::year{y} / mo / d};
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) +
        std::chrono::microseconds(micros));
  }

  // Agent and lp take turns, so a change in the machine's load falls on both alike.
  void measure_spooler_latency() {
    progress("spooler latency, " + std::to_string(options_.spooler_jobs) + " jobs by the agent" +
             " and as many by lp -o raw");
    std::vector<double> agent;
    std::vector<double> lp;
    for (std::size_t i = 0; i < options_.spooler_jobs; ++i) {
      agent.push_back(
          agent_job(device_, next_device_, "cups-" + std::to_string(i), kQueue, "raw", true));
      lp.push_back(lp_job("lp-" + std::to_string(i)));
    }
    const std::string by_agent = "spooler (agent): job.new to last byte";
    const std::string by_lp = "spooler (lp -o raw): lp start to last byte";
    latency_rows(by_agent, std::move(agent), std::nullopt);
    latency_rows(by_lp, std::move(lp), std::nullopt);
    rows_.push_back({"spooler: agent p50 / lp -o raw p50",
                     fixed(p50s_[by_agent] / p50s_[by_lp], 2) + "x", "<= 1.1x",
                     p50s_[by_agent] <= 1.1 * p50s_[by_lp]});
    stage_rows("spooler path", kSpoolerStages, "job.new to last byte", "cups-");
  }

  void measure_throughput(const std::string& prefix = "") {
    const std::size_t n = options_.burst;
    progress("throughput, " + std::to_string(n) + " ZPL jobs pushed at once");
    std::vector<nlohmann::ordered_json> jobs;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back("burst-" + prefix + std::to_string(i));
      jobs.push_back(job(ids.back(), kNetPrinter, "zpl", label(ids.back())));
    }
    const std::size_t reports = cloud_.final_report_total();
    const auto start = Clock::now();
    for (auto& pushed : jobs) cloud_.push_job(std::move(pushed));
    check(wait_reports(reports + n, std::chrono::minutes(5)),
          "the burst's reports did not all come: " +
              std::to_string(cloud_.final_report_total() - reports) + " of " + std::to_string(n));
    const double secs = ms_between(start, Clock::now()) / 1000.0;
    next_net_ += n;
    check(net_.wait_for_print(next_net_ - 1, kJobLimit).has_value(), "burst prints missing");
    const auto done = static_cast<std::size_t>(std::count_if(
        ids.begin(), ids.end(), [&](const auto& id) { return last_report(id) == "done"; }));
    check(done == n, std::to_string(n - done) + " burst jobs not done");
    const double rate = static_cast<double>(n) / secs;
    rows_.push_back({"throughput: " + std::to_string(n) + " ZPL jobs at once, until every report",
                     fixed(rate, 0) + " jobs/s", ">= 500 jobs/s", rate >= 500});
    per_job_row("  per job", secs * 1000.0 / static_cast<double>(n));
  }

  // The latency and throughput runs once more, unrecorded.
  void repeat_load() {
    progress("the same load again (round " + std::to_string(round_ + 1) + ")");
    std::vector<Row> kept = std::move(rows_);
    rows_.clear();
    const std::size_t round = ++round_;
    for (std::size_t i = 0; i < options_.latency_jobs; ++i) {
      agent_job(net_, next_net_, "tcp-" + std::to_string(round) + "-" + std::to_string(i),
                kNetPrinter, "zpl");
    }
    for (std::size_t i = 0; i < options_.spooler_jobs; ++i) {
      const auto id = std::to_string(round) + "-" + std::to_string(i);
      agent_job(device_, next_device_, "cups-" + id, kQueue, "raw");
      lp_job("lp-" + id);
    }
    measure_throughput(std::to_string(round) + "-");
    rows_ = std::move(kept);
  }

  // Entries an earlier run left unprinted, as the queue store writes them.
  void fill_queue(std::size_t n) {
    const fs::path folder = data() / "queue";
    for (std::size_t i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "replay-%06zu", i);
      domain::Job queued;
      queued.id = id;
      queued.printer_system_name = kNetPrinter;
      queued.content_url = cloud_.add_content(label(id));
      queued.title = "Bancada";
      const auto path = infrastructure::queue_file_path(folder, queued.id);
      testing::put_file(path, domain::write_queued_job({queued, 0, "2026-01-01T00:00:00Z", {}}));
      ::chmod(path.c_str(), 0600);
    }
    ::sync();  // the disk settles before the clock starts
  }

  void measure_replay() {
    const std::size_t n = options_.replay;
    progress("replay of " + std::to_string(n) + " queued entries");
    stop_agent();
    fill_queue(n);
    const std::size_t reports = cloud_.final_report_total();
    const auto start = Clock::now();
    start_agent();
    check(wait_reports(reports + n, std::chrono::minutes(5)),
          "the replay's reports did not all come: " +
              std::to_string(cloud_.final_report_total() - reports) + " of " + std::to_string(n));
    const double secs = ms_between(start, Clock::now()) / 1000.0;
    next_net_ += n;
    check(net_.wait_for_print(next_net_ - 1, kJobLimit).has_value(), "replayed prints missing");
    rows_.push_back({"replay: " + std::to_string(n) + " queue entries, start to last report",
                     fixed(secs, 2) + " s", "-", std::nullopt});
    // Each entry's outcome is made durable before its report: one disk floor per entry is the
    // least a replay can take.
    per_job_row("  per entry, one durable outcome each at the least",
                secs * 1000.0 / static_cast<double>(n), 2.0);
  }

  // Resident memory and wake-ups of every thread over a quiet window.
  void measure_idle(const std::string& when) {
    progress(when + ", " + std::to_string(options_.idle.count()) + " s");
    const pid_t pid = agent_->pid();
    const auto status = fs::path("/proc") / std::to_string(pid) / "status";
    pause_for(1s);  // the last job's report and log lines settle
    const auto before = switches_by_thread(pid);
    const auto start = Clock::now();
    pause_for(options_.idle);
    const auto after = switches_by_thread(pid);
    const double secs = ms_between(start, Clock::now()) / 1000.0;
    std::uint64_t woken = 0;
    for (const auto& [task, count] : after) {
      const auto earlier = before.find(task);
      woken += count - (earlier == before.end() ? 0 : std::min(count, earlier->second));
    }
    const double rss_mb = static_cast<double>(status_field(status, "VmRSS")) / 1024.0;
    // The agent's own pages; the rest are shared libraries' pages mapped from their files.
    const double anon_mb = static_cast<double>(status_field(status, "RssAnon")) / 1024.0;
    const double rate = static_cast<double>(woken) / secs;
    // No aim: most of it is shared libraries' pages; the private part below is the aim.
    rows_.push_back({"resident memory, " + when, fixed(rss_mb, 1) + " MB", "-", std::nullopt});
    rows_.push_back(
        {"  of which private (RssAnon)", fixed(anon_mb, 1) + " MB", "<= 8 MB", anon_mb <= 8.0});
    if (!private_mb_.empty()) {
      // Page-sized noise aside, a second round of the same load must leave nothing more held.
      const double grown = anon_mb - private_mb_.back();
      const bool again = private_mb_.size() >= 2;
      rows_.push_back({"  private memory grown since the last idle figure", fixed(grown, 2) + " MB",
                       again ? "<= 0.1 MB (flat)" : "-",
                       again ? std::optional<bool>(grown <= 0.1) : std::nullopt});
    }
    private_mb_.push_back(anon_mb);
    rows_.push_back(
        {"wake-ups per second, " + when + " (" + std::to_string(after.size()) + " threads)",
         fixed(rate, 2) + " /s", "<= 1 /s", rate <= 1.0});
  }

  void pause_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end && !interrupted) std::this_thread::sleep_for(100ms);
    check(true, "");
  }

  void measure_binary() {
    const fs::path stripped = dir_.path() / "ovra-agent.stripped";
    ChildProcess strip("/usr/bin/strip", {"-o", stripped.string(), options_.agent.string()},
                       dir_.path() / "strip.out", dir_.path() / "strip.err");
    // An --agent that is a wrapper script (a profiler's, say) has no size to tell.
    if (strip.wait_exit(kJobLimit) != 0) return;
    const double size_mb = static_cast<double>(fs::file_size(stripped)) / (1024.0 * 1024.0);
    rows_.push_back({"ovra-agent binary, stripped", fixed(size_mb, 2) + " MB", "-", std::nullopt});
  }

  static void progress(const std::string& text) { std::fprintf(stderr, "== %s\n", text.c_str()); }

  Options options_;
  TempDir dir_;
  TestCloud cloud_;
  LoopbackPrinter net_;     // the network printer the agent prints to over TCP
  LoopbackPrinter device_;  // the device of the cupsd queue
  std::unique_ptr<PrivateCupsd> cupsd_;
  std::unique_ptr<ChildProcess> agent_;
  std::size_t next_net_ = 0;
  std::size_t next_device_ = 0;
  std::map<std::string, double> p50s_;
  std::size_t round_ = 1;
  std::vector<double> private_mb_;  // RssAnon at each idle figure
  struct Marks {
    std::chrono::system_clock::time_point pushed;
    std::chrono::system_clock::time_point accepted;
    std::chrono::system_clock::time_point last_byte;
  };
  std::map<std::string, Marks> timed_;  // the TCP and spooler latency jobs, by id
  double disk_floor_ = NAN;
  std::vector<Row> rows_;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return fixed(one, 1);
}

void print_table(const std::vector<Row>& rows) {
  std::size_t what = 6;
  std::size_t measured = 8;
  std::size_t aim = 3;
  for (const auto& row : rows) {
    what = std::max(what, row.what.size());
    measured = std::max(measured, row.measured.size());
    aim = std::max(aim, row.aim.size());
  }
  const auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                        const std::string& d) {
    std::printf("%-*s  %*s  %-*s  %s\n", static_cast<int>(what), a.c_str(),
                static_cast<int>(measured), b.c_str(), static_cast<int>(aim), c.c_str(), d.c_str());
  };
  line("figure", "measured", "aim", "");
  line(std::string(what, '-'), std::string(measured, '-'), std::string(aim, '-'), "------");
  for (const auto& row : rows) {
    line(row.what, row.measured, row.aim, row.met ? (*row.met ? "ok" : "MISSED") : "");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: ovra-bench [--agent PATH] [--latency-jobs N] [--spooler-jobs N] "
               "[--burst N]\n"
               "                  [--replay N] [--idle-secs S] [--rounds N]\n");
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  options.agent = fs::path(OVRA_BENCH_BIN_DIR) / "ovra-agent";
  const auto count = [](const char* text) { return std::strtoull(text, nullptr, 10); };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--agent") {
      options.agent = value;
    } else if (arg == "--latency-jobs") {
      options.latency_jobs = count(value);
    } else if (arg == "--spooler-jobs") {
      options.spooler_jobs = count(value);
    } else if (arg == "--burst") {
      options.burst = count(value);
    } else if (arg == "--replay") {
      options.replay = count(value);
    } else if (arg == "--rounds") {
      options.rounds = count(value);
    } else if (arg == "--idle-secs") {
      options.idle = std::chrono::seconds(count(value));
    } else {
      return std::nullopt;
    }
  }
  if (options.latency_jobs == 0 || options.spooler_jobs == 0 || options.burst == 0 ||
      options.replay == 0 || options.idle.count() == 0 || options.rounds == 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace ovra::bench

int main(int argc, char** argv) {
  using namespace ovra::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto options = parse(argc, argv);
  if (!options) return usage();
  if (!std::filesystem::exists(options->agent)) {
    std::fprintf(stderr, "ovra-bench: %s not found (build it first: make bench)\n",
                 options->agent.c_str());
    return 1;
  }

  // Ctrl-C stops the bench between two steps, so everything it started is ended by its pid.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    interrupted = true;
  }).detach();

  const std::string load_before = load_average();
  const auto started = std::chrono::steady_clock::now();
  std::vector<Row> rows;
  try {
    Bench bench(*options);
    bench.run();
    rows = bench.rows();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "ovra-bench: %s\n", failure.what());
    return 1;
  }
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  std::printf(
      "\novra-agent %s, %u CPUs, load average %s before and %s after (the machine may be shared: "
      "the figures move with its load); bench took %s min\n\n",
      options->agent.c_str(), std::thread::hardware_concurrency(), load_before.c_str(),
      load_average().c_str(), fixed(minutes, 1).c_str());
  print_table(rows);
  return 0;
}
