/*
 * Tests the service host: notify_service_manager sending datagrams to a systemd-style notify
 * socket, run_foreground and run_as_service running a loop under SIGTERM and SIGINT, and
 * notify_socket_from_env. NotifyListener binds a Unix datagram socket at a file path or abstract
 * name and drains what has arrived without blocking. Tests use it to check which READY=1 and
 * STOPPING=1 messages were sent, and in what order. Each loop is a coroutine taking a stop token
 * and a hurry token. It raises signals at its own process and awaits the tokens, so the host's
 * signal handling runs inside the test process.
 */
#include "ovra/presentation/service/service_host.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "cli_test_support.hpp"
#include "gtest/gtest.h"
#include "ovra/presentation/service/notify.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::presentation {
namespace {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

// A datagram socket standing in for systemd's notify socket.
class NotifyListener {
 public:
  // A path in the file system, or an abstract name when `name` begins with "@".
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    // Close-on-exec keeps the socket out of any child process the test starts.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // An abstract name is marked by "@" in name_ but by a leading NUL in sun_path; memcpy copied
    // the "@", so it is overwritten here.
    const bool abstract = name_.starts_with('@');
    if (abstract) address.sun_path[0] = '\0';
    // A path's length includes its terminating NUL, which is there because address was zeroed. An
    // abstract name's length must not include one, since every byte given is part of the name:
    // "@x" gives offset + 2, "/t/n" gives offset + 5.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    // A failed bind throws, which fails the test using the listener.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("bind");
    }
  }
  ~NotifyListener() { ::close(fd_); }
  const std::string& name() const { return name_; }

  // Every datagram received so far, without waiting.
  std::vector<std::string> received() {
    std::vector<std::string> messages;
    char buffer[512];
    while (true) {
      // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop; a datagram over
      // 512 bytes would be cut short.
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(Notify, SendsOneDatagramToAPathOrAnAbstractName) {
  testing::TempDir dir;
  NotifyListener path((dir / "notify").string());
  // The process id keeps the abstract name apart from that of another test process running at the
  // same time.
  NotifyListener abstract("@ovra-test-notify-" + std::to_string(::getpid()));
  for (NotifyListener* listener : {&path, &abstract}) {
    ASSERT_TRUE(notify_service_manager(listener->name(), kNotifyReady));
    ASSERT_TRUE(notify_service_manager(listener->name(), kNotifyStopping));
    EXPECT_EQ(listener->received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  }
}

TEST(Notify, RefusesWhatIsNotASocketName) {
  // A relative path, "@" with no name, the empty string and a vsock address are all refused.
  for (const char* name : {"relative/notify", "@", "", "vsock:2:1"}) {
    EXPECT_FALSE(notify_service_manager(name, kNotifyReady)) << name;
  }
  // 201 bytes do not fit in sun_path.
  EXPECT_FALSE(notify_service_manager("/" + std::string(200, 'a'), kNotifyReady));
  // Nothing is bound there, so the send itself fails.
  EXPECT_FALSE(notify_service_manager("/nonexistent/notify", kNotifyReady));
}

// A loop that ends when its token is cancelled, having sent itself `signal` first.
RunLoop loop_stopped_by(int signal, bool* saw_cancel) {
  // The hurry token is ignored. Raising the signal before awaiting shows that the host turns the
  // signal into cancellation of the first token.
  return [signal, saw_cancel](runtime::CancelToken token,
                              runtime::CancelToken) -> asio::awaitable<Result> {
    ::raise(signal);
    co_await token.cancelled();
    *saw_cancel = true;
    co_return Result{};
  };
}

TEST(ServiceHost, SigtermAndSigintEndTheForegroundRun) {
  for (int signal : {SIGTERM, SIGINT}) {
    bool saw_cancel = false;
    // Both signals end the foreground run with success, after the loop saw its token cancelled.
    EXPECT_TRUE(run_foreground(loop_stopped_by(signal, &saw_cancel)));
    EXPECT_TRUE(saw_cancel);
  }
}

TEST(ServiceHost, ReportsReadyThenStoppingAroundTheLoop) {
  testing::TempDir dir;
  NotifyListener listener((dir / "notify").string());
  bool saw_cancel = false;
  std::vector<std::string> before_loop;
  ServiceHostHooks hooks{.notify_socket = listener.name(),
                         .before_start = [&] { before_loop = listener.received(); }};
  EXPECT_TRUE(run_as_service(loop_stopped_by(SIGTERM, &saw_cancel), hooks));
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(before_loop, (std::vector<std::string>{"READY=1"}));
  // before_start already drained READY=1, so only STOPPING=1 is left.
  EXPECT_EQ(listener.received(), (std::vector<std::string>{"STOPPING=1"}));
}

// systemd hears of the stop when it begins: the waits of the stop (the tasks, a print still
// under way) then run as a stop, not as a service that went quiet.
TEST(ServiceHost, StoppingIsReportedWhenTheSignalArrivesBeforeTheLoopEnds) {
  testing::TempDir dir;
  NotifyListener listener((dir / "notify").string());
  std::vector<std::string> while_stopping;
  auto loop = [&](runtime::CancelToken token, runtime::CancelToken) -> asio::awaitable<Result> {
    ::raise(SIGTERM);
    co_await token.cancelled();
    // Reading while the loop still runs, after cancellation, shows that STOPPING=1 went out on the
    // signal and not on the loop's return.
    while_stopping = listener.received();
    co_return Result{};
  };
  EXPECT_TRUE(run_as_service(loop, {.notify_socket = listener.name(), .before_start = {}}));
  EXPECT_EQ(while_stopping, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_TRUE(listener.received().empty()) << "STOPPING=1 is sent once";
}

// The first signal stops; only a second one cuts the stop's waits short, in both hosts.
TEST(ServiceHost, ASecondSignalCancelsTheHurryToken) {
  testing::TempDir dir;
  NotifyListener listener((dir / "notify").string());
  for (const bool service : {false, true}) {
    for (const int signal : {SIGTERM, SIGINT}) {
      bool hurried_by_first = true;
      bool hurried_by_second = false;
      auto loop = [&](runtime::CancelToken token,
                      runtime::CancelToken hurry) -> asio::awaitable<Result> {
        ::raise(signal);
        co_await token.cancelled();
        // After the first signal the hurry token must still be live.
        hurried_by_first = hurry.is_cancelled();
        ::raise(signal);
        co_await hurry.cancelled();
        hurried_by_second = true;
        co_return Result{};
      };
      const Result result =
          service ? run_as_service(loop, {.notify_socket = listener.name(), .before_start = {}})
                  : run_foreground(loop);
      EXPECT_TRUE(result) << service << " " << signal;
      EXPECT_FALSE(hurried_by_first) << service << " " << signal;
      EXPECT_TRUE(hurried_by_second) << service << " " << signal;
    }
  }
}

TEST(ServiceHost, ALoopErrorIsLoggedAndReturnedAfterStopping) {
  testing::TempDir dir;
  NotifyListener listener((dir / "notify").string());
  log::testing::CaptureLogs logs;
  auto failing = [](runtime::CancelToken, runtime::CancelToken) -> asio::awaitable<Result> {
    // The loop fails at once, with no signal. The host still sends STOPPING=1, logs the error with
    // its target and field, and returns the same text.
    co_return std::unexpected(std::string("token ausente"));
  };
  auto result = run_as_service(failing, {.notify_socket = listener.name(), .before_start = {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "token ausente");
  EXPECT_EQ(listener.received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  const auto* event = logs.find(log::Level::error, "serviço encerrou com erro");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->target, "ovra_presentation::service");
  EXPECT_EQ(event->field("error"), "token ausente");
}

TEST(ServiceHost, WithoutANotifySocketTheServiceCannotStart) {
  bool ran = false;
  auto loop = [&ran](runtime::CancelToken, runtime::CancelToken) -> asio::awaitable<Result> {
    ran = true;
    co_return Result{};
  };
  // Empty hooks carry no notify socket, so run_as_service refuses with kNoServiceManager before
  // running the loop.
  auto result = run_as_service(loop, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoServiceManager);
  EXPECT_FALSE(ran);
}

TEST(ServiceHost, AReadyThatCannotBeSentKeepsTheAgentFromStarting) {
  log::testing::CaptureLogs logs;
  bool ran = false;
  auto loop = [&ran](runtime::CancelToken, runtime::CancelToken) -> asio::awaitable<Result> {
    ran = true;
    co_return Result{};
  };
  // READY=1 cannot reach a path where nothing listens; the failure is logged and the loop never
  // runs.
  auto result = run_as_service(loop, {.notify_socket = "/nonexistent/notify", .before_start = {}});
  ASSERT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_NE(logs.find(log::Level::error, "serviço encerrou com erro"), nullptr);
}

TEST(ServiceHost, TheNotifySocketIsTakenOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "@ovra-test-notify", 1);
  EXPECT_EQ(notify_socket_from_env(), std::optional<std::string>("@ovra-test-notify"));
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(notify_socket_from_env(), std::nullopt);
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

}  // namespace
}  // namespace ovra::presentation
