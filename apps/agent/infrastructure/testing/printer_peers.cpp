/*
 * Test peers for printing code: a private cupsd, raw TCP printers, a scripted IPP server and a
 * relay. `PrivateCupsd` writes its own config into a temporary folder, starts cupsd in the
 * foreground, waits until its Unix socket accepts, and points both this process and child tools at
 * that socket. `LoopbackPrinter`, `BreakingIppServer` and `IppRelay` each run a thread that
 * fetches connections through `next_connection`, which polls 50 ms at a time and checks a shared
 * `stopping_` flag under the object's mutex. Each of those destructors sets that flag, shuts the
 * listener, joins and then closes, so teardown waits for at most one poll. The IPP peers share
 * `Reader`, `read_body` and `parse_ipp` for HTTP framing and request headers.
 */
#include "printer_peers.hpp"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace ovra::infrastructure::testing {

namespace fs = std::filesystem;

namespace {

// `program` (looked up on PATH) with default signal handling and no signal blocked, whatever
// the test blocks (to wait for SIGTERM on a thread): such a caller must still be able to stop it.
process::Command tool_command(const std::string& program, const std::vector<std::string>& args) {
  process::Command command;
  command.program = program;
  command.args = args;
  // Searching PATH lets callers pass bare tool names such as "lpadmin".
  command.search_path = true;
  return command;
}

// A successful connect is the readiness test: it only works once something has bound and is
// listening at `path`. The probe connection is closed at once.
bool socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zero-initialised and at most size-1 bytes are copied, so `sun_path` stays
  // terminated; a longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The next accepted connection, -1 when none came within a short wait; nothing once `stopping`
// is set.
std::optional<int> next_connection(int listen_fd, std::mutex& mutex, const bool& stopping) {
  // The 50 ms wait bounds how long a set `stopping` flag goes unseen. The poll result itself is
  // ignored; only `revents` is read below.
  pollfd p{listen_fd, POLLIN, 0};
  ::poll(&p, 1, 50);
  {
    std::lock_guard lock(mutex);
    // The flag is read after the wait, so a destructor that sets it and shuts the listener ends
    // the caller's loop on this pass. Returning nothing ends the `while` loops in the serve
    // methods.
    if (stopping) return std::nullopt;
  }
  // -1 means "no connection this round": callers skip negative values and loop again.
  if ((p.revents & POLLIN) == 0) return -1;
  // accept4 can also fail and return -1, which callers skip the same way.
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

std::expected<void, std::string> run_tool(const std::string& program,
                                          const std::vector<std::string>& args) {
  process::Command command = tool_command(program, args);
  // Both streams are piped so a failure message can carry what the tool printed.
  command.out = process::Output::Pipe;
  command.err = process::Output::Pipe;
  auto finished = process::run(command);
  if (!finished) return std::unexpected(program + ": could not be started");
  if (finished->status.success()) return {};
  // For example: "lpadmin failed (exit code 1, signal 0): " followed by the tool's output.
  return std::unexpected(program + " failed (exit code " + std::to_string(finished->status.code) +
                         ", signal " + std::to_string(finished->status.signal) +
                         "): " + finished->out + finished->err);
}

std::expected<std::unique_ptr<PrivateCupsd>, std::string> PrivateCupsd::start(
    std::chrono::milliseconds ready_within) {
  const char* const kCupsd = "/usr/sbin/cupsd";
  // Checked up front so a missing binary gives a clear message instead of a failed launch.
  if (::access(kCupsd, X_OK) != 0) {
    return std::unexpected(std::string("cupsd not found at ") + kCupsd +
                           " (install the cups package: scripts/install-deps)");
  }
  std::unique_ptr<PrivateCupsd> d(new PrivateCupsd());
  const fs::path root = d->dir_.path();
  // The backends run as the lp user and read the spooled files below this folder.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The folders named in cups-files.conf must exist before cupsd reads it.
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log"}) {
    fs::create_directories(root / sub);
  }
  d->socket_ = root / "cups.sock";
  {
    // Both streams close at the end of this block, so the files are flushed before `launch` hands
    // them to cupsd.
    std::ofstream conf(root / "cupsd.conf");
    // cupsd listens only on the Unix socket inside the folder, so it cannot clash with another
    // cupsd on the machine.
    conf << "LogLevel warn\n"
         << "Listen " << d->socket_.string() << "\n"
         << "Browsing No\nDefaultAuthType None\nWebInterface No\nMaxJobs 0\n"
         << "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
         << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
    std::ofstream files(root / "cups-files.conf");
    // Every path cupsd writes to lies under `root`, so the whole instance goes away with the
    // folder.
    files << "ServerRoot " << root.string() << "\n"
          << "RequestRoot " << (root / "spool").string() << "\n"
          << "TempDir " << (root / "spool/tmp").string() << "\n"
          << "CacheDir " << (root / "cache").string() << "\n"
          << "StateDir " << (root / "state").string() << "\n"
          << "AccessLog " << (root / "log/access_log").string() << "\n"
          << "ErrorLog " << (root / "log/error_log").string() << "\n"
          << "PageLog " << (root / "log/page_log").string() << "\n"
          << "Sandboxing Relaxed\n";
  }
  // On failure `d` is freed on return, and its destructor stops a cupsd that started but never
  // became ready.
  if (auto launched = d->launch(ready_within); !launched) {
    return std::unexpected(std::move(launched.error()));
  }
  // Clients are pointed at the socket only after it accepts.
  d->use();
  return d;
}

std::expected<void, std::string> PrivateCupsd::launch(std::chrono::milliseconds ready_within) {
  const fs::path root = dir_.path();
  // -f keeps cupsd in the foreground, so the child is the daemon itself and can be signalled and
  // reaped by `stop`.
  process::Command command = tool_command(
      "/usr/sbin/cupsd",
      {"-f", "-c", (root / "cupsd.conf").string(), "-s", (root / "cups-files.conf").string()});
  command.out = process::Output::File;
  command.out_file = root / "log/cupsd.out";
  command.err = process::Output::File;
  command.err_file = root / "log/cupsd.err";
  auto started = process::Child::start(command);
  if (!started) return std::unexpected("cupsd could not be started");
  // Stored before the wait, so a timeout still leaves the child for `stop` to end.
  cupsd_.emplace(std::move(*started));
  // Both output files are read again on each call, so the message holds what cupsd printed up to
  // its exit.
  const auto output = [&] {
    return read_file(root / "log/cupsd.out") + read_file(root / "log/cupsd.err");
  };

  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (!socket_accepts(socket_)) {
    // An empty result or a true one is taken as the child having ended. Checking this before the
    // deadline reports an early exit as an exit rather than as a timeout.
    if (auto ended = cupsd_->try_reap(); !ended || *ended) {
      cupsd_.reset();
      return std::unexpected("cupsd exited at start: " + output() +
                             read_file(root / "log/error_log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("cupsd did not accept on " + socket_.string() + ": " +
                             read_file(root / "log/error_log"));
    }
    // With zero descriptors, poll only sleeps 20 ms between probes.
    pollfd none{};
    ::poll(&none, 0, 20);  // next check of a bounded readiness loop
  }
  return {};
}

// The folder, config and socket path stay the same, so `use()` does not need to run again.
std::expected<void, std::string> PrivateCupsd::restart(std::chrono::milliseconds ready_within) {
  stop();
  return launch(ready_within);
}

// setenv reaches tools started later, which inherit the environment; cupsSetServer reaches the
// CUPS library in this process. Both are needed.
void PrivateCupsd::use() const {
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(socket_.c_str());
}

// SIGTERM, then a blocking reap. Resetting makes a second `stop` (for example from the destructor
// after `restart` failed) do nothing.
void PrivateCupsd::stop() {
  if (!cupsd_) return;
  ::kill(cupsd_->pid(), SIGTERM);
  (void)cupsd_->reap();
  cupsd_.reset();
}

PrivateCupsd::~PrivateCupsd() { stop(); }

std::expected<void, std::string> PrivateCupsd::tool(const std::string& program,
                                                    std::vector<std::string> args) {
  // Passing "-h <socket>" first makes the tool talk to this cupsd whatever CUPS_SERVER holds. For
  // example, `lpadmin -p q` runs as `lpadmin -h <root>/cups.sock -p q`.
  args.insert(args.begin(), {"-h", socket_.string()});
  return run_tool(program, args);
}

std::expected<void, std::string> PrivateCupsd::lpadmin(std::vector<std::string> args) {
  return tool("lpadmin", std::move(args));
}

std::expected<void, std::string> PrivateCupsd::add_raw_queue(const std::string& name,
                                                             std::uint16_t port) {
  return lpadmin({"-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port)});
}

LoopbackPrinter::LoopbackPrinter(bool read_data, const std::string& host, std::uint16_t port)
    : read_data_(read_data) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!read_data) {
    const int small = 4096;  // the accepted socket inherits it: a stalled reader fills up fast
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // Port 0 binds a port the kernel picks; getsockname below reads it back into `port_`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // Thrown before the thread starts, so no thread is left to join.
    throw std::runtime_error("loopback printer: bind " + host + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so `serve` only sees fields that are already set.
  thread_ = std::thread([this] { serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that `next_connection` reads it with, so the serve loop sees it after
    // its current wait.
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  // Held descriptors are closed only after the join, since `serve` appends to `held_` until then.
  for (int fd : held_) ::close(fd);
}

void LoopbackPrinter::serve() {
  while (const auto next = next_connection(listen_fd_, mutex_, stopping_)) {
    const int fd = *next;
    if (fd < 0) continue;
    const auto accepted = std::chrono::steady_clock::now();
    // In this mode nothing is read, so a sender blocks once the small buffers fill. Connections
    // are kept open and counted for `wait_for_connections`.
    if (!read_data_) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      changed_.notify_all();
      continue;
    }
    std::string data;
    auto last_byte = std::chrono::steady_clock::now();
    char buf[65536];
    // A job is everything sent until the peer closes the connection.
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // EOF and read errors both end the job; what was read so far is still recorded as one print.
      if (n <= 0) break;
      last_byte = std::chrono::steady_clock::now();
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The three vectors grow together under one lock, so index i names the same print in each.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(data));
    accepted_.push_back(accepted);
    last_bytes_.push_back(last_byte);
    changed_.notify_all();
  }
}

std::vector<std::string> LoopbackPrinter::wait_for_jobs(std::size_t count,
                                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // After `limit`, whatever has arrived is returned, possibly fewer than `count` jobs.
  changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
  return jobs_;
}

std::optional<LoopbackPrinter::Print> LoopbackPrinter::wait_for_print(
    std::size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `index` counts prints from 0 in arrival order; nothing comes back when that print did not
  // arrive in time.
  if (!changed_.wait_for(lock, limit, [&] { return jobs_.size() > index; })) return std::nullopt;
  return Print{jobs_[index], accepted_[index], last_bytes_[index]};
}

bool LoopbackPrinter::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Only connections held in the no-reading mode count here; read jobs do not.
  return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
}

std::size_t LoopbackPrinter::print_count() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

ResettingPrinter::ResettingPrinter() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback on port 0; the kernel's choice is read back into `port_`.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("resetting printer: bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A blocking accept, so the reset follows the handshake as closely as it can.
  thread_ = std::thread([fd = listen_fd_] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // ECONNABORTED means a client gave up before it was accepted; only other errors end the
        // thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      // A linger time of zero makes close send a reset instead of an orderly end, so the client
      // sees its connection reset.
      const linger reset{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(conn);
    }
  });
}

ResettingPrinter::~ResettingPrinter() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting the listener makes the blocking accept fail, which ends the thread's loop before the
  // join.
  thread_.join();
  ::close(listen_fd_);
}

}  // namespace ovra::infrastructure::testing

namespace ovra::infrastructure::testing {

namespace {

// Operation ids, compared with the two bytes at offset 2 of each request body.
constexpr std::uint16_t kCreateJob = 0x0005;
constexpr std::uint16_t kSendDocument = 0x0006;
constexpr std::uint16_t kCancelJob = 0x0008;
constexpr std::uint16_t kGetJobAttributes = 0x0009;
constexpr std::uint16_t kGetJobs = 0x000A;
constexpr std::uint16_t kReleaseJob = 0x000D;

// Buffered reads of one connection.
class Reader {
 public:
  // Bytes read past one message stay in `buf_`, so the next request on a keep-alive connection
  // starts with them.
  explicit Reader(int fd) : fd_(fd) {}

  // Reads until at least `n` bytes are buffered; false when the stream ends first.
  bool want(std::size_t n) {
    while (buf_.size() < n) {
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // EOF or a read error: the caller treats the message as cut off.
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  // The bytes up to and including `delim`.
  std::optional<std::string> until(std::string_view delim) {
    while (true) {
      const std::size_t pos = buf_.find(delim);
      if (pos != std::string::npos) return take(pos + delim.size());
      // No delimiter yet: ask for one byte more than is buffered, which forces at least one more
      // read, then search the whole buffer again.
      if (!want(buf_.size() + 1)) return std::nullopt;
    }
  }
  std::string take(std::size_t n) {
    // With `n` past the buffered size, substr and erase take what is there.
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

std::string lower(std::string s) {
  // Used for case-insensitive header matching; bytes are cast to unsigned char first so tolower
  // gets a valid value.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Big-endian read of `width` bytes, such as bytes 00 05 giving 5. The caller must keep at+width
// within `s`.
std::uint32_t be(std::string_view s, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void put_be(std::string& out, std::uint32_t v, std::size_t width) {
  // Writes the low `width` bytes most significant first, such as 0x0406 with width 2 giving bytes
  // 04 06.
  for (std::size_t i = width; i > 0; --i) out += static_cast<char>((v >> (8 * (i - 1))) & 0xFF);
}

void put_attribute(std::string& out, std::uint8_t tag, std::string_view name,
                   std::string_view value) {
  // One attribute is a tag byte, a 2-byte name length, the name, a 2-byte value length and the
  // value. "job-id" with a 4-byte value takes 1+2+6+2+4 = 15 bytes.
  out += static_cast<char>(tag);
  put_be(out, static_cast<std::uint32_t>(name.size()), 2);
  out += name;
  put_be(out, static_cast<std::uint32_t>(value.size()), 2);
  out += value;
}

// Reads an HTTP request body (chunked or with a length) until it ends or `enough` says stop.
// Nothing when the stream ends early.
std::optional<std::string> read_body(Reader& reader, const std::string& headers,
                                     const std::function<bool(const std::string&)>& enough) {
  // Only searched in lowercase; the values read here are digits, so lowering does not change them.
  const std::string h = lower(headers);
  std::string body;
  if (h.find("transfer-encoding: chunked") == std::string::npos) {
    const std::size_t pos = h.find("content-length:");
    // 15 is the length of "content-length:"; stoul skips the space after it. Without the header
    // the body is empty, and a bad number throws.
    const std::size_t length = pos == std::string::npos ? 0 : std::stoul(h.substr(pos + 15));
    if (!reader.want(length)) return std::nullopt;
    return reader.take(length);
  }
  // `enough` is asked before each chunk, so reading can stop mid-body and leave the rest unread on
  // the socket.
  while (!enough(body)) {
    const auto line = reader.until("\r\n");
    if (!line) return std::nullopt;
    // Chunk sizes are hex, such as "1a\r\n" giving 26; stoul stops at the CR.
    const std::size_t size = std::stoul(*line, nullptr, 16);
    if (size == 0) {
      // Consumes the empty line that ends a chunked body.
      if (!reader.until("\r\n")) return std::nullopt;
      break;
    }
    // The chunk data plus its CRLF must be buffered; the CRLF is then dropped by `take(2)`.
    if (!reader.want(size + 2)) return std::nullopt;
    body += reader.take(size);
    reader.take(2);
  }
  return body;
}

struct IppRequest {
  std::string version = std::string("\x01\x01", 2);
  std::uint16_t operation = 0;
  std::uint32_t request_id = 0;
  std::int32_t job_id = 0;
  std::string printer = "printer";  // the last part of printer-uri
  std::string tag;                  // ovra-job-id
};

// The header and the job-id of an IPP request, as far as `body` holds it.
IppRequest parse_ipp(std::string_view body) {
  IppRequest req;
  // Shorter than the 8-byte header: the defaults above are returned.
  if (body.size() < 8) return req;
  req.version = std::string(body.substr(0, 2));
  req.operation = static_cast<std::uint16_t>(be(body, 2, 2));
  req.request_id = be(body, 4, 4);
  // Attributes start after version (2 bytes), operation (2) and request id (4).
  std::size_t i = 8;
  while (i < body.size()) {
    const auto tag = static_cast<unsigned char>(body[i++]);
    // 0x03 is the byte `ipp_ok` ends its answers with; here it stops the walk.
    if (tag == 0x03) break;
    if (tag < 0x10) continue;  // the start of a group
    // Each length is checked before it is used; a truncated attribute ends the walk and keeps what
    // was parsed so far.
    if (i + 2 > body.size()) break;
    const std::size_t name_len = be(body, i, 2);
    i += 2;
    if (i + name_len + 2 > body.size()) break;
    const std::string_view name = body.substr(i, name_len);
    i += name_len;
    const std::size_t value_len = be(body, i, 2);
    i += 2;
    if (i + value_len > body.size()) break;
    // The job id is taken only from a 4-byte value with tag 0x21.
    if (tag == 0x21 && name == "job-id" && value_len == 4) {
      req.job_id = static_cast<std::int32_t>(be(body, i, 4));
    }
    // Matched under any tag. The last such attribute wins.
    if (name == "ovra-job-id") req.tag = std::string(body.substr(i, value_len));
    if (name == "printer-uri") {
      const std::string_view uri = body.substr(i, value_len);
      req.printer = std::string(uri.substr(uri.rfind('/') + 1));
    }
    i += value_len;
  }
  return req;
}

// A job's state and, as cupsd tells them, the marks of a hold: by our Create-Job (indefinite,
// never started), by someone else after the job started, or, with `never_started`, by someone
// else before it started (held for authentication, or stopped with its printer).
// With `started`, any state comes with a time at processing.
void put_job_state(std::string& ipp, int job_state, bool held_by_us, bool never_started,
                   bool started) {
  std::string state;
  // `kStateNotEnum` writes the value 4 under tag 0x21 instead of 0x23, so the state arrives with
  // an unexpected type.
  put_be(state,
         static_cast<std::uint32_t>(job_state == BreakingIppServer::kStateNotEnum ? 4 : job_state),
         4);
  put_attribute(ipp, job_state == BreakingIppServer::kStateNotEnum ? 0x21 : 0x23, "job-state",
                state);
  // `started` takes precedence over every hold mark: only the state and a set time are sent.
  if (started) {
    std::string at;
    put_be(at, 1700000000u, 4);
    put_attribute(ipp, 0x21, "time-at-processing", at);
    return;
  }
  // `never_started` only matters for states 4 and 6: state 4 gets the authentication marks, and
  // both get an empty time-at-processing.
  if (never_started && (job_state == 4 || job_state == 6)) {
    if (job_state == 4) {
      put_attribute(ipp, 0x44, "job-hold-until", "auth-info-required");
      put_attribute(ipp, 0x44, "job-state-reasons", "cups-held-for-authentication");
    }
    put_attribute(ipp, 0x13, "time-at-processing", "");
    return;
  }
  // Any other state carries no marks.
  if (job_state != 4) return;
  put_attribute(ipp, 0x44, "job-hold-until", "indefinite");
  put_attribute(ipp, 0x44, "job-state-reasons", "job-hold-until-specified");
  if (held_by_us) {
    put_attribute(ipp, 0x13, "time-at-processing", "");
  } else {  // held by hand once it had started: the same hold, but a time at processing
    std::string at;
    put_be(at, 1700000000u, 4);
    put_attribute(ipp, 0x21, "time-at-processing", at);
  }
}

// `tag`: the tag of the job Get-Jobs lists, when one was created.
std::string ipp_ok(const IppRequest& req, int job_state, const std::optional<std::string>& tag,
                   bool held_by_us, bool never_started, bool listed_without_id, bool started) {
  // The answer echoes the request's version and request id.
  std::string ipp = req.version;
  // Only Get-Job-Attributes reports a gone job as an error; Get-Jobs simply lists nothing for it.
  const bool gone = req.operation == kGetJobAttributes && job_state == BreakingIppServer::kJobGone;
  put_be(ipp, gone ? 0x0406 : 0, 2);  // client-error-not-found or successful-ok
  put_be(ipp, req.request_id, 4);
  // 0x01 opens the operation group; charset and language come first in it.
  ipp += '\x01';
  put_attribute(ipp, 0x47, "attributes-charset", "utf-8");
  put_attribute(ipp, 0x48, "attributes-natural-language", "en");
  // Get-Printer-Attributes, CUPS-Get-Default, CUPS-Get-Printers: the client looks the queue up
  // before it creates a job.
  if (req.operation == 0x000B || req.operation == 0x4001 || req.operation == 0x4002) {
    ipp += '\x04';
    put_attribute(ipp, 0x42, "printer-name", req.printer);
    put_attribute(ipp, 0x45, "printer-uri-supported", "ipp://localhost/printers/" + req.printer);
    put_attribute(ipp, 0x44, "uri-security-supported", "none");
    put_attribute(ipp, 0x44, "uri-authentication-supported", "none");
    std::string idle;
    put_be(idle, 3, 4);
    put_attribute(ipp, 0x23, "printer-state", idle);
    put_attribute(ipp, 0x22, "printer-is-accepting-jobs", std::string(1, '\x01'));
  }
  // Get-Jobs lists the one job only after a Create-Job has been seen (`tag` set) and while a state
  // other than 0 or gone is scripted.
  if (req.operation == kGetJobs && tag && job_state != 0 &&
      job_state != BreakingIppServer::kJobGone) {
    ipp += '\x02';
    std::string id;
    put_be(id, static_cast<std::uint32_t>(BreakingIppServer::kJobId), 4);
    // With `listed_without_id`, the listed job carries no job-id.
    if (!listed_without_id) put_attribute(ipp, 0x21, "job-id", id);
    put_job_state(ipp, job_state, held_by_us, never_started, started);
    // A Create-Job without ovra-job-id leaves an empty tag, which is then not listed.
    if (!tag->empty()) put_attribute(ipp, 0x42, "ovra-job-id", *tag);
  }
  // Create-Job is answered with `kJobId` and state 3 whatever `job_state` says.
  if (req.operation == kCreateJob) {
    ipp += '\x02';
    std::string id;
    put_be(id, static_cast<std::uint32_t>(BreakingIppServer::kJobId), 4);
    put_attribute(ipp, 0x21, "job-id", id);
    std::string pending;
    put_be(pending, 3, 4);
    put_attribute(ipp, 0x23, "job-state", pending);
  }
  if (gone) put_attribute(ipp, 0x41, "status-message", "Job #42 does not exist.");
  // Same condition as in Get-Jobs, but no Create-Job is needed first.
  if (req.operation == kGetJobAttributes && job_state != 0 &&
      job_state != BreakingIppServer::kJobGone) {
    ipp += '\x02';
    put_job_state(ipp, job_state, held_by_us, never_started, started);
  }
  ipp += '\x03';
  // Framed by Content-Length, not chunked, so clients can read the answer in one go.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; short sends loop
    // until everything is sent.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A Unix socket listening at `path`; `who` names the peer in the error.
int listen_unix(const fs::path& path, const std::string& who) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Same truncation rule as in `socket_accepts`.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error(who + ": bind " + path.string() + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

BreakingIppServer::BreakingIppServer(DropAt drop_at)
    : drop_at_(drop_at), socket_(dir_.path() / "ipp.sock") {
  listen_fd_ = listen_unix(socket_, "ipp server");
  thread_ = std::thread([this] { serve(); });
}

BreakingIppServer::~BreakingIppServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shut under the lock that `serve` sets and clears `active_fd_` with, so a `handle` blocked in
    // a read returns instead of waiting out its 20 s timeout.
    if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);  // a client keeping its connection
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void BreakingIppServer::set_drop(DropAt drop_at) {
  std::lock_guard lock(mutex_);
  // The setters take effect on the next request, since `handle` copies the settings once per
  // request.
  drop_at_ = drop_at;
}

void BreakingIppServer::set_job_state(int state) {
  std::lock_guard lock(mutex_);
  job_state_ = state;
}

void BreakingIppServer::set_held_by_us(bool held_by_us) {
  std::lock_guard lock(mutex_);
  held_by_us_ = held_by_us;
}

void BreakingIppServer::set_never_started(bool never_started) {
  std::lock_guard lock(mutex_);
  never_started_ = never_started;
}

void BreakingIppServer::set_started_by_cancel(int state) {
  std::lock_guard lock(mutex_);
  // A state that Cancel-Job switches the job into, after the Cancel-Job answer was built.
  started_by_cancel_ = state;
}

void BreakingIppServer::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  // While set, connections are accepted and closed at once, so clients see the connection end.
  refusing_ = refusing;
}

void BreakingIppServer::set_listed_without_id(bool without_id) {
  std::lock_guard lock(mutex_);
  listed_without_id_ = without_id;
}

void BreakingIppServer::use() const {
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(socket_.c_str());
}

std::vector<BreakingIppServer::Operation> BreakingIppServer::operations() {
  std::lock_guard lock(mutex_);
  // A copy, so callers can read it while the server keeps recording.
  return operations_;
}

void BreakingIppServer::serve() {
  // Connections are served one at a time; a second client waits in the backlog until the current
  // one ends.
  while (const auto next = next_connection(listen_fd_, mutex_, stopping_)) {
    const int fd = *next;
    if (fd < 0) continue;
    const timeval limit{20, 0};  // a client that stalls must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that `active_fd_` is set under, so the destructor either sees
      // this connection and shuts it, or this check sees the flag.
      if (stopping_) {
        ::close(fd);
        return;
      }
      if (refusing_) {
        ::close(fd);
        continue;
      }
      active_fd_ = fd;
    }
    // `read_body` throws on a bad length or chunk size; that ends the connection like any other
    // failure.
    try {
      handle(fd);
    } catch (const std::exception&) {
      // a request this peer cannot read: the connection is dropped like any other failure
    }
    std::lock_guard lock(mutex_);
    // Cleared before the close, under the lock, so the destructor never shuts a descriptor number
    // that has been closed and perhaps reused.
    active_fd_ = -1;
    ::close(fd);
  }
}

void BreakingIppServer::handle(int fd) {
  // One `Reader` per connection, so bytes of a following request buffered with this one are kept.
  Reader reader(fd);
  while (true) {
    const auto headers = reader.until("\r\n\r\n");
    if (!headers) return;
    // Sent before the body is read, since such a client may wait for it before sending the body.
    if (lower(*headers).find("expect: 100-continue") != std::string::npos) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    DropAt drop_at;
    int job_state = 0;
    bool held_by_us = true;
    bool never_started = false;
    bool listed_without_id = false;
    bool started = false;
    std::optional<std::string> tag;
    {
      // A snapshot under the lock; a setter called during a request only affects later ones.
      std::lock_guard lock(mutex_);
      started = started_;
      listed_without_id = listed_without_id_;
      drop_at = drop_at_;
      job_state = job_state_;
      held_by_us = held_by_us_;
      never_started = never_started_;
      tag = tag_;
    }
    const bool drop_at_start = drop_at == DropAt::DocumentStart;
    // With DocumentStart, reading stops as soon as a chunked body shows Send-Document in its first
    // 8 bytes, so the connection drops while the client is still sending the document.
    const auto body = read_body(reader, *headers, [&](const std::string& so_far) {
      return drop_at_start && so_far.size() >= 8 && be(so_far, 2, 2) == kSendDocument;
    });
    if (!body) return;
    const IppRequest req = parse_ipp(*body);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the drop decision, so dropped requests still show up in `operations()`.
      operations_.push_back({req.operation, req.job_id});
      // Each Create-Job replaces the tag, even with an empty one.
      if (req.operation == kCreateJob) tag_ = req.tag;
    }
    // Send-Document breaks with DocumentStart or BeforeResponse, and Release-Job with
    // ReleaseResponse. Returning closes the connection with no answer.
    const bool breaks = req.operation == kSendDocument
                            ? drop_at == DropAt::DocumentStart || drop_at == DropAt::BeforeResponse
                        : req.operation == kReleaseJob ? drop_at == DropAt::ReleaseResponse
                                                       : false;
    if (breaks) return;
    const std::string answer =
        ipp_ok(req, job_state, tag, held_by_us, never_started, listed_without_id, started);
    // The answer was built from the snapshot, so Cancel-Job itself still reports the old state;
    // only later requests see the switched one.
    if (req.operation == kCancelJob) {
      std::lock_guard lock(mutex_);
      if (started_by_cancel_) {
        job_state_ = *started_by_cancel_;
        started_ = true;
      }
    }
    if (!send_all(fd, answer)) return;
  }
}

namespace {

// A message's body as it came, sent on in the form its headers name.
std::string framed_body(const std::string& headers, const std::string& body) {
  // `read_body` removed the chunk framing, so a chunked message is sent on as one chunk. Otherwise
  // the body goes out as is under its original Content-Length. For example, 26 bytes become
  // "1a\r\n" + body + "\r\n0\r\n\r\n".
  if (lower(headers).find("transfer-encoding: chunked") == std::string::npos) return body;
  // An empty chunked body is just the last chunk.
  if (body.empty()) return "0\r\n\r\n";
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

// The headers without an "Expect: 100-continue" line: the relay says Continue itself.
std::string without_expect(const std::string& headers) {
  const std::string low = lower(headers);
  // Searched with the preceding CRLF, so only a whole header line matches. "A\r\nExpect:
  // 100-continue\r\nB" becomes "A\r\nB".
  const std::size_t at = low.find("\r\nexpect: 100-continue\r\n");
  if (at == std::string::npos) return headers;
  return headers.substr(0, at) + headers.substr(at + std::strlen("\r\nexpect: 100-continue"));
}

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // -1 on any failure, with the socket already closed.
    return -1;
  }
  return fd;
}

}  // namespace

IppRelay::IppRelay(fs::path upstream)
    : upstream_(std::move(upstream)), socket_(dir_.path() / "relay.sock") {
  listen_fd_ = listen_unix(socket_, "ipp relay");
  thread_ = std::thread([this] { serve(); });
}

IppRelay::~IppRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting every open descriptor wakes relay threads blocked in reads, so the joins below can
    // finish.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);  // clients keeping their connection
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  // `relays_` is only appended by `serve`, which has been joined by now, so this loop sees all of
  // them.
  for (auto& relay : relays_) relay.join();
  ::close(listen_fd_);
}

void IppRelay::use() const {
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(socket_.c_str());
}

void IppRelay::drop_next_release_answer() {
  std::lock_guard lock(mutex_);
  // The next Release-Job answer will be swallowed; `dropped_` is reset so `release_answer_dropped`
  // reports on this arming only.
  drop_release_ = true;
  dropped_ = false;
}

bool IppRelay::release_answer_dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void IppRelay::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
}

std::vector<std::uint16_t> IppRelay::operations() {
  std::lock_guard lock(mutex_);
  return operations_;
}

void IppRelay::serve() {
  while (const auto next = next_connection(listen_fd_, mutex_, stopping_)) {
    const int fd = *next;
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Closed under the lock; stopping or refusing clients see their connection end at once.
    if (stopping_ || refusing_) {
      ::close(fd);
      continue;
    }
    // One thread per connection; it is kept until the destructor joins it.
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

// One client connection, request by request: each is passed on whole, then its answer.
void IppRelay::relay(int client) {
  // If the upstream cannot be reached, the loop is skipped and the client connection is simply
  // closed.
  const int upstream = connect_unix(upstream_);
  {
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    if (upstream >= 0) open_.push_back(upstream);
    // The destructor may already have gone over `open_` before this client was added, so it is
    // shut here instead.
    if (stopping_) ::shutdown(client, SHUT_RDWR);
  }
  Reader from_client(client);
  Reader from_upstream(upstream);
  // The relay always reads whole bodies.
  const auto never = [](const std::string&) { return false; };
  while (upstream >= 0) {
    const auto headers = from_client.until("\r\n\r\n");
    if (!headers) break;
    // Continue is answered here, and the header is removed before forwarding. The upstream then
    // has no Continue to send, which would otherwise be read below as the answer's headers.
    if (lower(*headers).find("expect: 100-continue") != std::string::npos) {
      send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const auto body = read_body(from_client, *headers, never);
    if (!body) break;
    const std::string sent = without_expect(*headers);
    if (!send_all(upstream, sent + framed_body(sent, *body))) break;
    // Taken from the decoded body; a body shorter than 8 bytes gives 0.
    const auto operation = static_cast<std::uint16_t>(body->size() >= 8 ? be(*body, 2, 2) : 0);
    auto answer_headers = from_upstream.until("\r\n\r\n");
    if (!answer_headers) break;
    const auto answer = read_body(from_upstream, *answer_headers, never);
    if (!answer) break;
    bool drop = false;
    {
      std::lock_guard lock(mutex_);
      operations_.push_back(operation);
      // The upstream has already carried out the release; only its answer is withheld. Setting
      // `refusing_` also closes later client connections until `set_refusing(false)`.
      if (operation == kReleaseJob && drop_release_) {
        drop = true;
        drop_release_ = false;
        dropped_ = true;
        refusing_ = true;
      }
    }
    // Ending the loop closes the connection, so a swallowed answer reaches the client as a dropped
    // connection.
    if (drop || !send_all(client, *answer_headers + framed_body(*answer_headers, *answer))) break;
  }
  std::lock_guard lock(mutex_);
  // Removed before the close, under the lock, so the destructor never shuts a descriptor number
  // that has been closed and reused.
  std::erase(open_, client);
  std::erase(open_, upstream);
  ::close(client);
  if (upstream >= 0) ::close(upstream);
}

}  // namespace ovra::infrastructure::testing
