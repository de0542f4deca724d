#include "ovra/presentation/ipc/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/domain/utf8.hpp"
#include "ovra/infrastructure/platform/peer_rights.hpp"
#include "ovra/infrastructure/platform/unique_fd.hpp"
#include "ovra/ipc_methods/methods.hpp"
#include "ovra/presentation/commands/operators.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::presentation::ipc {

namespace asio = boost::asio;
using asio::awaitable;
using asio::local::stream_protocol;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kTarget = "ovra_presentation::ipc";
constexpr std::string_view kUnixTarget = "ovra_presentation::ipc::unix";
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLineChannel = 128;
// One byte past the largest request: a line that reaches it is too large.
constexpr std::size_t kLineLimit = kMaxRequestLine + 1;

using Fd = infrastructure::detail::UniqueFd;

std::expected<sockaddr_un, domain::IoError> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return std::unexpected(domain::IoError::make(domain::IoErrorKind::InvalidInput,
                                                 "caminho de socket inválido: " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether a server answers on the socket file. A full backlog still counts as an answer.
bool socket_answers(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return true;  // cannot tell: leave the file alone
  const int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank_line(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const auto d = domain::utf8::decode(line, at);
    if (!is_unicode_white_space(d.code_point)) return false;
    at += d.length;
  }
  return true;
}

using Socket = std::shared_ptr<stream_protocol::socket>;
using LineSender = runtime::Sender<std::string>;

// Completes once the token is cancelled and `grace` has passed after that.
awaitable<void> cancelled_then(runtime::CancelToken token, std::chrono::milliseconds grace) {
  co_await token.cancelled();
  co_await runtime::sleep_for(grace, runtime::CancelToken{});
}

awaitable<void> write_lines(runtime::Receiver<std::string> lines, Socket socket,
                            runtime::CancelToken shutdown, std::chrono::milliseconds grace) {
  for (;;) {
    auto next = lines.recv();
    std::optional<std::string> line = co_await std::move(next);
    if (!line) co_return;
    line->push_back('\n');
    boost::system::error_code ec;
    auto write = asio::async_write(*socket, asio::buffer(*line),
                                   asio::redirect_error(asio::use_awaitable, ec));
    auto give_up = cancelled_then(shutdown, grace);
    auto done = co_await (std::move(write) || std::move(give_up));
    // A failed write drops the receiver on return, so the next line queued fails and ends its
    // sender.
    if (done.index() != 0 || ec) co_return;
  }
}

awaitable<void> forward_events(runtime::BroadcastReceiver<application::AgentEvent> events,
                               LineSender lines, runtime::CancelToken stop) {
  for (;;) {
    auto next = events.recv();
    auto stopped = stop.cancelled();
    // The operator flattens the receive's own variant: event, lag, closed, or stopped.
    auto got = co_await (std::move(next) || std::move(stopped));
    std::string line;
    if (auto* event = std::get_if<application::AgentEvent>(&got)) {
      line = event_line(event->event, event->data);
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&got)) {
      line = lag_notice(lagged->missed);
    } else {
      co_return;  // the bus is closed, or the connection ends
    }
    auto send = lines.send(std::move(line));
    auto stopped_while_full = stop.cancelled();
    auto sent = co_await (std::move(send) || std::move(stopped_while_full));
    if (sent.index() != 0 || !std::get<0>(sent)) co_return;
  }
}

// Lines of one connection, read in chunks; a line ends at a line feed (kept), at the end of the
// stream, or at kLineLimit bytes.
class LineReader {
 public:
  explicit LineReader(Socket socket) : socket_(std::move(socket)) {}

  enum class Status { Line, End };

  // Status::End on end of stream with nothing read, a read error or cancellation.
  awaitable<Status> next(std::string& line, const runtime::CancelToken& shutdown) {
    for (;;) {
      const std::size_t scan = std::min(pending_.size(), kLineLimit);
      const std::size_t lf = std::string_view(pending_).substr(0, scan).find('\n');
      if (lf != std::string_view::npos || pending_.size() >= kLineLimit ||
          (eof_ && !pending_.empty())) {
        const std::size_t take = lf != std::string_view::npos ? lf + 1 : scan;
        line.assign(pending_, 0, take);
        pending_.erase(0, take);
        co_return Status::Line;
      }
      if (eof_) co_return Status::End;
      boost::system::error_code ignored;  // a failed wait shows in the read that follows
      auto readable = socket_->async_wait(stream_protocol::socket::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ignored));
      auto stopped = shutdown.cancelled();
      auto woke = co_await (std::move(readable) || std::move(stopped));
      if (woke.index() != 0) co_return Status::End;
      std::array<char, kReadChunk> chunk;
      const ssize_t n = ::recv(socket_->native_handle(), chunk.data(), chunk.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return Status::End;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  Socket socket_;
  std::string pending_;
  bool eof_ = false;
};

awaitable<void> serve_connection(int fd, PipeServerContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  // Rights are judged once, before the first line is read.
  const bool can_mutate = ctx.authorize ? ctx.authorize(fd) : false;
  auto socket = std::make_shared<stream_protocol::socket>(executor);
  boost::system::error_code ec;
  socket->assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }

  auto channel = runtime::bounded_channel<std::string>(kLineChannel);
  std::optional<LineSender> lines(std::move(channel.first));
  runtime::TaskHandle writer = runtime::spawn(
      executor,
      write_lines(std::move(channel.second), socket, ctx.shutdown, ctx.settings.shutdown_grace),
      "ipc-writer");
  runtime::CancelToken forwarder_stop;
  std::optional<runtime::TaskHandle> forwarder;
  struct StopForwarder {
    runtime::CancelToken token;
    ~StopForwarder() { token.cancel(); }
  } stop_guard{forwarder_stop};

  LineReader reader(socket);
  std::string line;
  for (;;) {
    if (ctx.shutdown.is_cancelled()) break;
    auto read = reader.next(line, ctx.shutdown);
    if (co_await std::move(read) == LineReader::Status::End) break;
    if (!domain::utf8::is_valid(line)) break;
    if (line.size() >= kLineLimit) {
      auto send = lines->send(error_reply(nullptr, ipc_error("too_large", kTooLargeMessage)));
      (void)co_await std::move(send);
      break;
    }
    if (is_blank_line(line)) continue;
    auto request = decode_request(line);
    if (!request) {
      auto send = lines->send(error_reply(nullptr, ipc_error("bad_json", request.error())));
      (void)co_await std::move(send);
      continue;
    }
    if (request->method == ipc_methods::method_name(ipc_methods::Method::EventsSubscribe) &&
        !forwarder && ctx.subscribe_events) {
      // Subscribed before the dispatch, so an event published at once is not missed.
      forwarder = runtime::spawn(
          executor, forward_events(ctx.subscribe_events(), *lines, forwarder_stop), "ipc-events");
    }
    std::string reply;
    if (is_privileged_method(request->method) && !can_mutate) {
      reply = error_reply(request->id, ipc_error("forbidden", kForbiddenMessage));
    } else {
      auto dispatch =
          ctx.dispatcher->dispatch(request->method, std::move(request->params), can_mutate);
      auto result = co_await std::move(dispatch);
      reply =
          result ? success_reply(request->id, *result) : error_reply(request->id, result.error());
    }
    auto send = lines->send(std::move(reply));
    if (!co_await std::move(send)) break;
  }

  forwarder_stop.cancel();
  if (forwarder) {
    auto join = forwarder->join();
    co_await std::move(join);
  }
  lines.reset();  // with the forwarder gone, the writer sees the channel close once drained
  auto join_writer = writer.join();
  co_await std::move(join_writer);
}

}  // namespace

Authorizer default_authorizer() {
  return [](int fd) { return infrastructure::authorize_pipe_client(fd, kOperatorsGroup); };
}

struct PipeListener::State {
  Fd fd;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  ~State() {
    if (fd.get() < 0) return;
    struct stat st {};
    // Someone may have put another socket in our place since; that one stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }
};

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;
int PipeListener::fd() const { return state_->fd.get(); }
const std::string& PipeListener::path() const { return state_->path; }

namespace {

std::unexpected<domain::IoError> last_error() {
  return std::unexpected(domain::IoError::from_errno(errno));
}

// Whether an account other than ours (or root) can add, remove or rename entries in the folder.
// The sticky bit keeps others from touching entries they do not own, but not the folder's owner.
bool others_can_replace_entries(const struct stat& folder) {
  const bool owner_is_other = folder.st_uid != ::geteuid() && folder.st_uid != 0;
  if (owner_is_other && (folder.st_mode & S_IWUSR) != 0) return true;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// A folder of our own next to the socket's place, where the socket is bound and given its mode
// before anyone can reach it; removed with whatever is left in it. It is locked while it exists,
// so that an agent starting beside it tells it from one a killed agent left behind.
class BindFolder {
 public:
  static std::expected<BindFolder, domain::IoError> make(int parent_fd, const std::string& base) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = "." + base + "." + std::to_string(random()) + ".tmp";
      if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return last_error();
      }
      Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;  // taken away as left behind before we could lock it
        return last_error();
      }
      // Locked by an agent clearing what was left behind, it is being taken away; and once
      // locked it must still be the folder at that name.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) continue;
        return last_error();
      }
      if (!still_there(parent_fd, name, fd.get())) continue;
      return BindFolder(parent_fd, name, std::move(fd));
    }
    return std::unexpected(domain::IoError::from_errno(EEXIST));
  }
  BindFolder(BindFolder&& other) noexcept
      : parent_fd_(other.parent_fd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    other.name_.clear();
  }
  BindFolder& operator=(BindFolder&&) = delete;
  ~BindFolder() {
    if (name_.empty()) return;
    ::unlinkat(fd_.get(), kEntry, 0);
    ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
  }

  // Removes the folders of this form that agents killed before they took theirs away left
  // beside the socket's place: ours, nobody's lock on them, holding nothing or one socket.
  static void remove_left_behind(int parent_fd, const std::string& base) {
    Fd listing(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return;
    (void)listing.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (is_name_of(entry->d_name, base)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) remove_if_left_behind(parent_fd, name);
  }

  int fd() const { return fd_.get(); }
  // The socket's path through the folder's descriptor: short, and resolved to this folder only.
  std::string entry_path() const {
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + kEntry;
  }
  static constexpr const char* kEntry = "s";

 private:
  BindFolder(int parent_fd, std::string name, Fd fd)
      : parent_fd_(parent_fd), name_(std::move(name)), fd_(std::move(fd)) {}

  // ".{base}.{digits}.tmp"
  static bool is_name_of(std::string_view name, std::string_view base) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
    name = name.substr(1, name.size() - 1 - kSuffix.size());
    if (!name.starts_with(base) || name.size() < base.size() + 2 || name[base.size()] != '.') {
      return false;
    }
    const std::string_view digits = name.substr(base.size() + 1);
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  }

  static bool still_there(int parent_fd, const std::string& name, int fd) {
    struct stat held {};
    struct stat there {};
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(parent_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
  }

  static void remove_if_left_behind(int parent_fd, const std::string& name) {
    Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
    // An agent still starting holds its lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_there(parent_fd, name, fd.get())) {
      return;
    }
    Fd listing(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (listing.get() < 0) return;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return;
    (void)listing.release();
    bool socket_only = true;
    bool has_socket = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat entry_st {};
      if (entry_name == kEntry &&
          ::fstatat(fd.get(), kEntry, &entry_st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(entry_st.st_mode)) {
        has_socket = true;
      } else {
        socket_only = false;
      }
    }
    ::closedir(dir);
    if (!socket_only) return;
    if (has_socket && ::unlinkat(fd.get(), kEntry, 0) != 0) return;
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  }

  int parent_fd_;
  std::string name_;
  Fd fd_;
};

}  // namespace

std::expected<PipeListener, domain::IoError> PipeListener::open(
    std::string path, const std::function<void()>& after_bind) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  const std::filesystem::path place(path);
  const std::string name = place.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(domain::IoError::make(domain::IoErrorKind::InvalidInput,
                                                 "caminho de socket inválido: " + path));
  }
  const std::filesystem::path folder_path =
      place.has_parent_path() ? place.parent_path() : std::filesystem::path(".");
  Fd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return last_error();
  struct stat folder_st {};
  if (::fstat(folder.get(), &folder_st) != 0) return last_error();
  // There another account could swap the socket file for something else under our hands.
  if (others_can_replace_entries(folder_st)) {
    return std::unexpected(domain::IoError::make(
        domain::IoErrorKind::PermissionDenied,
        "a pasta " + folder_path.string() + " aceita escrita de outras contas sem o bit sticky"));
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return last_error();
  BindFolder::remove_left_behind(folder.get(), name);
  auto bind_folder = BindFolder::make(folder.get(), name);
  if (!bind_folder) return std::unexpected(bind_folder.error());
  auto bind_addr = socket_address(bind_folder->entry_path());
  if (!bind_addr) return std::unexpected(bind_addr.error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*bind_addr), sizeof *bind_addr) != 0) {
    return last_error();
  }
  if (after_bind) after_bind();
  // Any local account may connect; the rights decide what it may do. Inside our own folder the
  // entry is the socket just bound, whatever happens at its final place meanwhile.
  struct stat st {};
  if (::fchmodat(bind_folder->fd(), BindFolder::kEntry, 0666, 0) != 0 ||
      ::fstatat(bind_folder->fd(), BindFolder::kEntry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  // Listening before it is in place: a socket found there always answers, so another agent
  // starting at the same time never takes it for one left behind.
  if (::listen(fd.get(), SOMAXCONN) != 0) return last_error();
  // Agents starting at once place their sockets one at a time: between the look at a socket
  // found in place and its removal another one could put its live socket there. One that finds
  // another placing its socket leaves the place to it.
  Fd placing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (placing.get() < 0) return last_error();
  if (::flock(placing.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(domain::IoError::from_errno(EADDRINUSE));
    return last_error();
  }
  // A link never replaces an entry: only a socket file nobody answers on is taken over, never a
  // live one or another file.
  for (int attempt = 0;; ++attempt) {
    if (::linkat(bind_folder->fd(), BindFolder::kEntry, folder.get(), name.c_str(), 0) == 0) break;
    if (errno != EEXIST) return last_error();
    struct stat there {};
    if (attempt >= 3 || ::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(there.st_mode) || socket_answers(*addr)) {
      return std::unexpected(domain::IoError::from_errno(EADDRINUSE));
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  state->fd = std::move(fd);  // from here on the file is ours and goes with the state
  return PipeListener(std::move(state));
}

awaitable<void> serve_listener(PipeListener listener, PipeServerContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  // The acceptor only waits for clients, on a descriptor of its own; accept4 below makes
  // every connected descriptor close-on-exec from the start.
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  const int waiter_fd = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
  if (waiter_fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor.assign(stream_protocol(), waiter_fd, ec);
    if (ec) ::close(waiter_fd);
  }
  if (ec) {
    log::warn(kTarget, "interface local indisponível",
              {{"error", domain::IoError::from_errno(ec.value()).to_string()},
               {"endpoint", listener.path()}});
    co_return;
  }
  for (;;) {
    boost::system::error_code wait_ec;
    auto readable = acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, wait_ec));
    auto stopped = ctx.shutdown.cancelled();
    auto woke = co_await (std::move(readable) || std::move(stopped));
    if (woke.index() != 0 || ctx.shutdown.is_cancelled()) break;
    for (;;) {
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        runtime::spawn(executor, serve_connection(fd, ctx), "ipc-connection");
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      log::warn(kUnixTarget, "falha ao aceitar conexão local",
                {{"error", domain::IoError::from_errno(err).to_string()}});
      // Out of descriptors or memory: the socket stays readable, so pause before trying again.
      auto pause = runtime::sleep_for(ctx.settings.accept_retry, ctx.shutdown);
      co_await std::move(pause);
      break;
    }
  }
}

awaitable<void> serve_pipe(std::string endpoint, PipeServerContext context) {
  auto listener = PipeListener::open(endpoint);
  if (!listener) {
    log::warn(kTarget, "interface local indisponível",
              {{"error", listener.error().to_string()}, {"endpoint", endpoint}});
    co_return;
  }
  log::info(kUnixTarget, "interface local ouvindo", {{"endpoint", endpoint}});
  auto serve = serve_listener(std::move(*listener), std::move(context));
  co_await std::move(serve);
}

void request_restart(const RestartRequest& restart) {
  restart.flag->exchange(true);
  restart.token.cancel();
}

namespace {
awaitable<void> restart_after(RestartRequest restart, std::chrono::milliseconds delay) {
  auto wait = runtime::sleep_for(delay, runtime::CancelToken{});
  co_await std::move(wait);
  request_restart(restart);
}
}  // namespace

void delayed_restart(const asio::any_io_executor& executor, RestartRequest restart,
                     std::chrono::milliseconds delay) {
  runtime::spawn(executor, restart_after(std::move(restart), delay), "ipc-restart");
}

}  // namespace ovra::presentation::ipc
