#include "printer_peers.hpp"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ovra::infrastructure::testing {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ovra-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> run_tool(const std::string& program,
                                          const std::vector<std::string>& args) {
  TempDir scratch;
  const fs::path output = scratch.path() / "output";
  const pid_t pid = spawn(program, args, output);
  if (pid < 0) return std::unexpected(program + ": could not be started");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(program + " failed (status " + std::to_string(status) +
                         "): " + read_file(output));
}

std::expected<std::unique_ptr<PrivateCupsd>, std::string> PrivateCupsd::start(
    std::chrono::milliseconds ready_within) {
  const char* const kCupsd = "/usr/sbin/cupsd";
  if (::access(kCupsd, X_OK) != 0) {
    return std::unexpected(std::string("cupsd not found at ") + kCupsd +
                           " (install the cups package: scripts/install-deps)");
  }
  std::unique_ptr<PrivateCupsd> d(new PrivateCupsd());
  const fs::path root = d->dir_.path();
  // The backends run as the lp user and read the spooled files below this folder.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log"}) {
    fs::create_directories(root / sub);
  }
  d->socket_ = root / "cups.sock";
  {
    std::ofstream conf(root / "cupsd.conf");
    conf << "LogLevel warn\n"
         << "Listen " << d->socket_.string() << "\n"
         << "Browsing No\nDefaultAuthType None\nWebInterface No\nMaxJobs 0\n"
         << "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
         << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
    std::ofstream files(root / "cups-files.conf");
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
  d->pid_ =
      spawn(kCupsd,
            {"-f", "-c", (root / "cupsd.conf").string(), "-s", (root / "cups-files.conf").string()},
            root / "log/cupsd.out");
  if (d->pid_ < 0) return std::unexpected("cupsd could not be started");

  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (!socket_accepts(d->socket_)) {
    int status = 0;
    if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      return std::unexpected("cupsd exited at start: " + read_file(root / "log/cupsd.out") +
                             read_file(root / "log/error_log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("cupsd did not accept on " + d->socket_.string() + ": " +
                             read_file(root / "log/error_log"));
    }
    pollfd none{};
    ::poll(&none, 0, 20);  // next check of a bounded readiness loop
  }
  d->use();
  return d;
}

void PrivateCupsd::use() const {
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(socket_.c_str());
}

void PrivateCupsd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

PrivateCupsd::~PrivateCupsd() { stop(); }

std::expected<void, std::string> PrivateCupsd::tool(const std::string& program,
                                                    std::vector<std::string> args) {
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
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("loopback printer: bind " + host + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
}

void LoopbackPrinter::serve() {
  while (true) {
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if ((p.revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!read_data_) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      continue;
    }
    std::string data;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(data));
    changed_.notify_all();
  }
}

std::vector<std::string> LoopbackPrinter::wait_for_jobs(std::size_t count,
                                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
  return jobs_;
}

}  // namespace ovra::infrastructure::testing
