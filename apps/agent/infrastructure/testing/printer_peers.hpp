#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ovra/domain/job.hpp"
#include "ovra/process/child.hpp"
#include "temp_files.hpp"

namespace ovra::domain {
// Test failures show a print error as its text.
inline void PrintTo(const PrintError& error, std::ostream* os) { *os << error.to_string(); }
}  // namespace ovra::domain

namespace ovra::infrastructure::testing {

// A text's bytes as a print job's data.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs a program with an argument list and waits; the combined output on failure.
[[nodiscard]] std::expected<void, std::string> run_tool(const std::string& program,
                                                        const std::vector<std::string>& args);

// A cupsd of the test's own: own configuration, spool and socket under a temp folder; the test
// process talks to it through CUPS_SERVER. Stopped by its pid.
class PrivateCupsd {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<PrivateCupsd>, std::string> start(
      std::chrono::milliseconds ready_within = std::chrono::seconds(15));
  ~PrivateCupsd();

  const std::filesystem::path& socket_path() const { return socket_; }
  // Points this process's CUPS client at the daemon.
  void use() const;
  void stop();
  // Stops the daemon and starts it again on the same configuration, spool and socket.
  [[nodiscard]] std::expected<void, std::string> restart(
      std::chrono::milliseconds ready_within = std::chrono::seconds(15));

  [[nodiscard]] std::expected<void, std::string> add_raw_queue(const std::string& name,
                                                               std::uint16_t port);
  [[nodiscard]] std::expected<void, std::string> lpadmin(std::vector<std::string> args);
  [[nodiscard]] std::expected<void, std::string> tool(const std::string& program,
                                                      std::vector<std::string> args);

 private:
  PrivateCupsd() = default;
  [[nodiscard]] std::expected<void, std::string> launch(std::chrono::milliseconds ready_within);
  TempDir dir_;
  std::filesystem::path socket_;
  std::optional<process::Child> cupsd_;
};

// A printer on loopback: accepts connections and records what each one sent. With
// read_data = false it accepts and never reads, so senders block.
class LoopbackPrinter {
 public:
  explicit LoopbackPrinter(bool read_data = true, const std::string& host = "127.0.0.1",
                           std::uint16_t port = 0);
  ~LoopbackPrinter();
  std::uint16_t port() const { return port_; }

  // Waits until `count` connections have been closed by their sender, up to `limit`; the bytes
  // of every finished connection in order.
  std::vector<std::string> wait_for_jobs(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // One finished connection and when its last byte was read (for latency figures).
  struct Print {
    std::string bytes;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point last_byte;
  };
  // The finished connection number `index` (from 0), waiting for it up to `limit`.
  std::optional<Print> wait_for_print(std::size_t index, std::chrono::milliseconds limit);
  std::size_t print_count();
  // For a printer that never reads: waits until `count` connections were accepted, up to `limit`.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit);

 private:
  void serve();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool read_data_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> jobs_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::vector<std::chrono::steady_clock::time_point> last_bytes_;
  std::vector<int> held_;
  bool stopping_ = false;
  std::thread thread_;
};

// A printer on loopback that accepts every connection and resets it at once (SO_LINGER 0).
class ResettingPrinter {
 public:
  ResettingPrinter();
  ~ResettingPrinter();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Stands in for cupsd on a Unix socket, for failures a real one does not show on demand: it
// answers Create-Job with a job id and then drops the connection during Send-Document, or drops
// the answer to Release-Job (unless told `Never`). Get-Job-Attributes answers with the job state
// set by the test (or not found); Get-Jobs lists the job in that state, with the tag of the last
// Create-Job, once a job was created and while it has a state; other operations
// (Cancel-Job) get a plain success. While refusing, every connection is closed unread. Every
// operation it read is recorded.
class BreakingIppServer {
 public:
  enum class DropAt {
    DocumentStart,    // as soon as the Send-Document request arrives
    BeforeResponse,   // after the whole document, instead of the answer
    ReleaseResponse,  // the Release-Job request is read and not answered
    Never,            // everything is answered
  };
  struct Operation {
    // 0x0005 Create-Job, 0x0006 Send-Document, 0x0008 Cancel-Job, 0x0009 Get-Job-Attributes,
    // 0x000A Get-Jobs, 0x000D Release-Job
    std::uint16_t id = 0;
    std::int32_t job_id = 0;
    bool operator==(const Operation&) const = default;
    friend void PrintTo(const Operation& op, std::ostream* os) {
      *os << "op 0x" << std::hex << op.id << std::dec << " job " << op.job_id;
    }
  };
  static constexpr std::int32_t kJobId = 42;

  explicit BreakingIppServer(DropAt drop_at);
  void set_drop(DropAt drop_at);
  // Answered to Get-Job-Attributes as "Job #42 does not exist.", as cupsd does after a restart.
  static constexpr int kJobGone = -1;
  // A held job's state as an integer rather than an enum.
  static constexpr int kStateNotEnum = -2;
  void set_job_state(int state);  // 0: no job-state in the answer; kJobGone; kStateNotEnum
  // Whether a held job carries the marks of our own hold (the default) or of a later one.
  void set_held_by_us(bool held_by_us);
  // A held or stopped job is told as held or stopped by someone else before it ever started.
  void set_never_started(bool never_started);
  // After a Cancel-Job, the job is told in `state` with a time at processing: someone let it go
  // and the scheduler started it between our look and the cancel. 0: no job-state at all.
  void set_started_by_cancel(int state);
  void set_refusing(bool refusing);
  // Get-Jobs lists the job without its job-id.
  void set_listed_without_id(bool without_id);
  ~BreakingIppServer();
  BreakingIppServer(const BreakingIppServer&) = delete;
  BreakingIppServer& operator=(const BreakingIppServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  // Points this process's CUPS client, and the programs it starts, at this server.
  void use() const;
  std::vector<Operation> operations();

 private:
  void serve();
  void handle(int fd);
  DropAt drop_at_;
  int job_state_ = 0;
  bool held_by_us_ = true;
  bool never_started_ = false;
  std::optional<int> started_by_cancel_;
  bool started_ = false;            // told with a time at processing, whatever the state
  std::optional<std::string> tag_;  // of the last Create-Job
  bool refusing_ = false;
  bool listed_without_id_ = false;
  TempDir dir_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  std::mutex mutex_;
  std::vector<Operation> operations_;
  int active_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

// Stands between the spooler's clients and a real cupsd listening at `upstream`, passing every
// request and its answer on, for failures a real one does not show on demand: once armed, the
// answer to the next Release-Job is read from cupsd (which has released the job then) and not
// passed on, the client's connection is closed, and from then on every new connection is
// closed unread until the test lets them through again.
class IppRelay {
 public:
  explicit IppRelay(std::filesystem::path upstream);
  ~IppRelay();
  IppRelay(const IppRelay&) = delete;
  IppRelay& operator=(const IppRelay&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  // Points this process's CUPS client, and the programs it starts, at the relay.
  void use() const;
  void drop_next_release_answer();
  // Whether an answer was dropped since the relay was armed.
  bool release_answer_dropped();
  void set_refusing(bool refusing);
  // The operation of every request passed on, in order (0x000A Get-Jobs, 0x000D Release-Job...).
  std::vector<std::uint16_t> operations();

 private:
  void serve();
  void relay(int client);
  TempDir dir_;
  std::filesystem::path upstream_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  std::mutex mutex_;
  bool drop_release_ = false;
  bool dropped_ = false;
  bool refusing_ = false;
  bool stopping_ = false;
  std::vector<std::uint16_t> operations_;
  std::vector<int> open_;  // connections being relayed, both ends
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace ovra::infrastructure::testing
