/*
 * Tests the local line-based JSON IPC server end to end. Each test opens a PipeListener on a
 * socket in a temporary folder, serves it on the runtime's executor with a fake dispatcher and an
 * event bus, and talks to it through real line clients. The fixture's start builds the server
 * context and spawns serve_listener. Its stop cancels the shared shutdown token and waits for the
 * serving future, and TearDown calls stop before shutting the runtime down. The linkat and
 * unlinkat overrides let a test run one step at the exact moment a socket is linked into place or
 * removed, to stage races between two starting servers.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovra/domain/json_write.hpp"
#include "ovra/infrastructure/platform/peer_rights.hpp"
#include "ovra/presentation/ipc/server.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/testing/line_client.hpp"
#include "temp_files.hpp"

namespace {
// A test's step right after the next link of a file into its place (taken once).
std::function<void()>& after_link() {
  // Function-local static, so the hook exists before any test touches it. linkat takes it with
  // std::exchange, which clears the hook before calling it. A set hook therefore runs once, and a
  // hook that itself calls linkat (for example through PipeListener::open) finds it empty and does
  // not recurse.
  static std::function<void()> hook;
  return hook;
}
// A test's step right before the next removal of a file named `kPlaceName` (taken once).
constexpr std::string_view kPlaceName = "agent.sock";
// Same one-shot scheme as after_link. The match is against the bare name, so only a removal given
// a directory descriptor and the name agent.sock fires it; a call given a full path does not
// match.
std::function<void()>& before_unlink() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

// Stand in for the C library's linkat and unlinkat in this test program, to run those steps.
extern "C" int linkat(int from_fd, const char* from, int to_fd, const char* to,
                      int flags) noexcept {
  // The raw system call makes the real link first, so the hook only runs after a successful link
  // and sees the file already in place.
  const auto rc = static_cast<int>(::syscall(SYS_linkat, from_fd, from, to_fd, to, flags));
  if (rc == 0 && after_link()) {
    // Saved and restored around the hook, so the hook's own file work cannot change the errno the
    // caller of linkat sees.
    const int saved = errno;
    std::exchange(after_link(), nullptr)();
    errno = saved;
  }
  return rc;
}
extern "C" int unlinkat(int fd, const char* path, int flags) noexcept {
  // The hook runs before the real removal, so whatever it does still sees the old file at the
  // place.
  if (before_unlink() && path == kPlaceName) std::exchange(before_unlink(), nullptr)();
  return static_cast<int>(::syscall(SYS_unlinkat, fd, path, flags));
}

namespace ovra::presentation::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A hang turns into a failure after this; no test waits for it to pass.
constexpr int kGuardMs = 10000;

// Answers a fixed set of methods without real work. version reports the can_mutate flag the server
// passed in, and echo returns params unchanged. hold signals held and then parks until the test
// notifies release, so a test can keep one request in flight. Any other name becomes an
// unknown_method error that carries the name.
class FakeDispatcher final : public MethodDispatcher {
 public:
  asio::awaitable<std::expected<nlohmann::json, IpcError>> dispatch(std::string method,
                                                                    nlohmann::json params,
                                                                    bool can_mutate) override {
    // Counts every call, including failing ones, so a test can prove the server stopped a request
    // before it reached dispatch.
    ++calls;
    if (method == "version") co_return nlohmann::json{{"can_mutate", can_mutate}};
    if (method == "echo") co_return params;
    if (method == "pause") co_return nlohmann::json{{"paused", true}};
    if (method == "events.subscribe") co_return nlohmann::json{{"subscribed", true}};
    if (method == "fail") {
      co_return std::unexpected(ipc_error("not_found", "trabalho não está pendente na fila local"));
    }
    if (method == "hold") {
      // Signals before waiting, so a test that awaits held knows the server is already blocked
      // inside this request.
      held.notify_one();
      co_await release.notified();
      co_return nlohmann::json{{"held", true}};
    }
    co_return std::unexpected(ipc_error("unknown_method", "método desconhecido: " + method));
  }

  // Atomic because dispatch runs on the runtime's executor while the test thread reads the count.
  std::atomic<int> calls{0};
  runtime::Notify held;     // a hold call has started
  runtime::Notify release;  // lets it finish
};

using Client = ovra::testing::LineClient;

// Owns a temporary folder, a runtime, an event bus and a shutdown token. Tests call start to serve
// on path_, and TearDown stops the server before shutting the runtime down, so the serving
// coroutine can still finish on the runtime's threads.
class IpcServer : public ::testing::Test {
 protected:
  // The folder is set to 0755 so a client running under another uid can reach the socket inside
  // it. That mode is among those the listener accepts; group or world write without the sticky bit
  // would be refused.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_DFL);  // a write that raised it would end the test process
    ::chmod(dir_.path().c_str(), 0755);
    // Started before any test spawns work on its executor.
    rt_.start();
  }
  void TearDown() override {
    // Stop comes first so served_ resolves while the runtime can still run the server.
    stop();
    rt_.shutdown();
  }

  // The default authorizer grants every connection mutating rights; tests pass their own to
  // inspect or deny. The server gets a factory that subscribes to bus_ when called, instead of one
  // ready-made subscription.
  void start(Authorizer authorize = [](int) { return true; }) {
    auto listener = PipeListener::open(path_);
    // On failure this returns early from start and leaves served_ invalid, so stop has nothing to
    // wait for.
    ASSERT_TRUE(listener) << listener.error().to_string();
    PipeServerContext ctx{dispatcher_, [this] { return bus_.subscribe(); }, shutdown_,
                          std::move(authorize), PipeServerSettings{}};
    // use_future turns the coroutine's completion, or an exception it ends with, into served_.
    served_ =
        asio::co_spawn(rt_.executor(), serve_listener(std::move(*listener), ctx), asio::use_future);
  }
  void stop() {
    // Cancelling the shared token asks the server to finish. Waiting at most kGuardMs turns a
    // server that never stops into a failed assertion instead of a hang.
    shutdown_.cancel();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
      // get rethrows any exception the serving coroutine ended with, which fails the test.
      served_.get();
    }
  }
  void publish(std::string name, nlohmann::json data) {
    // Events go through the same bus the server's subscriber factory reads from.
    bus_.send(application::AgentEvent{std::move(name), std::move(data)});
  }
  // Runs `f` on the io thread and waits for it.
  template <class F>
  void on_io(F f) {
    // Capturing by reference works here because this call blocks on done until the posted lambda
    // has run.
    std::promise<void> done;
    asio::post(rt_.executor(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  infrastructure::testing::TempDir dir_;
  // The bare file name is agent.sock, matching kPlaceName, so the unlink hook can fire for this
  // place.
  std::string path_ = (dir_ / "agent.sock").string();
  runtime::Runtime rt_{2};
  // Constructed with 256. The event test publishes 3000 events, far past this, so a subscriber
  // that stops reading falls behind.
  runtime::Broadcast<application::AgentEvent> bus_{256};
  runtime::CancelToken shutdown_;
  std::shared_ptr<FakeDispatcher> dispatcher_ = std::make_shared<FakeDispatcher>();
  // Invalid until start succeeds, so stop only waits when a server was actually spawned.
  std::future<void> served_;
};

// One framing scenario: the bytes sent on a fresh connection and the exact reply lines expected.
// closes marks cases where the server ends the connection itself, so no closing request is
// appended.
struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
  bool closes;  // the server ends the connection after these replies
};

// Pads the echo params with x so the whole request, newline included, is exactly total_with_lf
// bytes. The head is 34 characters and the tail 3, so a total of 100 gives 63 x's; the total must
// be at least 37.
std::string padded_request(std::size_t total_with_lf) {
  std::string head = R"({"id":1,"method":"echo","params":")";
  std::string tail = "\"}\n";
  return head + std::string(total_with_lf - head.size() - tail.size(), 'x') + tail;
}

// Each case uses a new connection. When the server should keep the connection, a version request
// with id end is appended and its reply must come last. That proves the connection survived and
// that no extra lines came before it.
TEST_F(IpcServer, FramingRepliesAndIds) {
  start();
  const std::string big_ok = padded_request(kMaxRequestLine);
  const std::string too_big = padded_request(kMaxRequestLine + 1);
  // Number of x's in big_ok: kMaxRequestLine minus the 34-character head and the 3-character tail.
  // echo returns exactly that string.
  const std::size_t big_xs =
      kMaxRequestLine - std::string(R"({"id":1,"method":"echo","params":")").size() - 3;
  const std::string end_request = R"({"id":"end","method":"version"})"
                                  "\n";
  const std::string end_reply = R"({"id":"end","ok":true,"result":{"can_mutate":true}})";
  // These cases fix the wire format. Replies carry keys in sorted order, and lines holding only
  // whitespace, including Unicode spaces, are skipped. Ids are echoed as parsed, and numbers that
  // are fractional or past the 64-bit range come back as floating point. Bad JSON answers with id
  // null and keeps the connection. A request one byte over kMaxRequestLine gets too_large and the
  // connection closes.
  const FramingCase cases[] = {
      {"result keys sorted",
       R"({"id":1,"method":"echo","params":{"b":[1,"é\u007f"],"a":"\u0001\t"}})"
       "\n",
       {"{\"id\":1,\"ok\":true,\"result\":{\"a\":\"\\u0001\\t\",\"b\":[1,\"é\x7f\"]}}"},
       false},
      {"blank lines ignored",
       "\n  \t\r\n\xC2\xA0\xE3\x80\x80\n"
       R"({"id":2,"method":"version"})"
       "\n",
       {R"({"id":2,"ok":true,"result":{"can_mutate":true}})"},
       false},
      {"ids echoed",
       R"({"id":{"z":1,"a":[true,null]},"method":"version"})"
       "\n"
       R"({"method":"version"})"
       "\n"
       R"({"id":"a\"b","method":"version"})"
       "\n"
       R"({"id":18446744073709551615,"method":"version"})"
       "\n"
       R"({"id":-9223372036854775808,"method":"version"})"
       "\n"
       R"({"id":2.0,"method":"version"})"
       "\n"
       R"({"id":1e2,"method":"version"})"
       "\n"
       R"({"id":18446744073709551616,"method":"version"})"
       "\n",
       {R"({"id":{"a":[true,null],"z":1},"ok":true,"result":{"can_mutate":true}})",
        R"({"id":null,"ok":true,"result":{"can_mutate":true}})",
        R"({"id":"a\"b","ok":true,"result":{"can_mutate":true}})",
        R"({"id":18446744073709551615,"ok":true,"result":{"can_mutate":true}})",
        R"({"id":-9223372036854775808,"ok":true,"result":{"can_mutate":true}})",
        R"({"id":2.0,"ok":true,"result":{"can_mutate":true}})",
        R"({"id":100.0,"ok":true,"result":{"can_mutate":true}})",
        R"({"id":1.8446744073709552e19,"ok":true,"result":{"can_mutate":true}})"},
       false},
      {"bad json keeps the connection",
       R"({"id":1})"
       "\n"
       R"({"method":"a","method":"b"})"
       "\n"
       R"({"method":"version"} x)"
       "\n"
       "[1,\n",
       {R"({"error":{"code":"bad_json","message":"missing field `method` at line 1 column 8"},"id":null,"ok":false})",
        R"({"error":{"code":"bad_json","message":"duplicate field `method` at line 1 column 22"},"id":null,"ok":false})",
        R"({"error":{"code":"bad_json","message":"trailing characters at line 1 column 22"},"id":null,"ok":false})",
        R"({"error":{"code":"bad_json","message":"EOF while parsing a value at line 2 column 0"},"id":null,"ok":false})"},
       false},
      {"method errors",
       R"({"id":7,"method":"fail"})"
       "\n"
       R"({"id":8,"method":"nope"})"
       "\n",
       {R"({"error":{"code":"not_found","message":"trabalho não está pendente na fila local"},"id":7,"ok":false})",
        R"({"error":{"code":"unknown_method","message":"método desconhecido: nope"},"id":8,"ok":false})"},
       false},
      {"largest request",
       big_ok,
       {R"({"id":1,"ok":true,"result":")" + std::string(big_xs, 'x') + "\"}"},
       false},
      {"too large",
       too_big,
       {R"({"error":{"code":"too_large","message":"requisição maior que 64 KB"},"id":null,"ok":false})"},
       true},
      {"invalid UTF-8 closes without a reply",
       R"({"id":1,"method":"version"})"
       "\n"
       "{\"id\":2,\"method\":\"echo\",\"params\":\"\xff\"}\n" +
           end_request,
       {R"({"id":1,"ok":true,"result":{"can_mutate":true}})"},
       true},
      {"last line without a line end",
       R"({"id":3,"method":"version"})",
       {R"({"id":3,"ok":true,"result":{"can_mutate":true}})"},
       true},
  };
  // In the invalid UTF-8 case the end request sits inside the input. Its missing reply shows
  // nothing after the bad line was answered.
  for (const auto& c : cases) {
    Client client(path_);
    ASSERT_TRUE(client.connected());
    client.send(c.input);
    if (!c.closes) client.send(end_request);
    client.end_writing();
    auto expected = c.replies;
    // Expected last because requests on one connection are answered in the order they arrive.
    if (!c.closes) expected.push_back(end_reply);
    EXPECT_EQ(client.lines_until_end(), expected) << c.name;
  }
}

// Sends 400 pipelined requests in a single write, then checks that the replies come back strictly
// in the order sent, each carrying its own id and value.
TEST_F(IpcServer, RepliesKeepRequestOrderPastTheLineQueue) {
  start();
  Client client(path_);
  std::string burst;
  for (int k = 0; k < 400; ++k)
    burst += R"({"id":)" + std::to_string(k) + R"(,"method":"echo","params":)" + std::to_string(k) +
             "}\n";
  client.send(burst);
  // One reply is read per request, so a reordered or missing reply fails at the first mismatch.
  for (int k = 0; k < 400; ++k) {
    ASSERT_EQ(client.expect_line(), R"({"id":)" + std::to_string(k) + R"(,"ok":true,"result":)" +
                                        std::to_string(k) + "}");
  }
}

// The authorizer runs at accept and here denies rights. A mutating method then fails with
// forbidden before dispatch, while version still runs and reports can_mutate false.
TEST_F(IpcServer, RightsAreFixedAtAcceptAndCheckedBeforeTheMethod) {
  std::atomic<int> judged{0};
  std::atomic<bool> cloexec{true};
  start([&](int fd) {
    ++judged;
    // Records whether the accepted socket lacks close-on-exec, so the test can require the flag on
    // it.
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) cloexec = false;
    return false;
  });
  Client client(path_);
  // The forbidden reply still echoes the request's id.
  EXPECT_EQ(
      client.call(R"({"id":"p","method":"pause","params":{"bad":true}})"),
      R"({"error":{"code":"forbidden","message":"esta ação exige administrador ou o grupo de operadores do Ovra"},"id":"p","ok":false})");
  EXPECT_EQ(client.call(R"({"id":1,"method":"version"})"),
            R"({"id":1,"ok":true,"result":{"can_mutate":false}})");
  EXPECT_EQ(dispatcher_->calls.load(), 1);  // pause never reached the dispatcher
  // Two requests on one connection but a single judgement: rights are fixed once, when the
  // connection is accepted.
  EXPECT_EQ(judged.load(), 1);
  EXPECT_TRUE(cloexec.load());
}

// Three clients share the bus. stuck subscribes and reads nothing until the end, reader subscribes
// twice and drains on its own thread, and other only calls version. Each subscriber must account
// for all 3000 events, either received or counted in lag notices.
TEST_F(IpcServer, EventsReachSubscribersOnceAndSlowOnesGetLagNotices) {
  start();
  Client stuck(path_);  // subscribes and then reads nothing while events flow
  Client reader(path_);
  Client other(path_);
  EXPECT_EQ(stuck.call(R"({"id":1,"method":"events.subscribe"})"),
            R"({"id":1,"ok":true,"result":{"subscribed":true}})");
  EXPECT_EQ(reader.call(R"({"id":1,"method":"events.subscribe"})"),
            R"({"id":1,"ok":true,"result":{"subscribed":true}})");
  // A second subscribe on the same connection must not double deliveries; count_until_end fails on
  // any repeated number.
  EXPECT_EQ(reader.call(R"({"id":2,"method":"events.subscribe"})"),
            R"({"id":2,"ok":true,"result":{"subscribed":true}})");

  constexpr int kEvents = 3000;
  // Reads until the end event or a closed connection (an empty line). It adds up missed counts
  // from events.lagged notices and requires job.done numbers to rise strictly. For example, events
  // 0 and 1, then a lag of 5, then 7 give 3 events and 5 missed.
  auto count_until_end = [](Client& c, std::uint64_t& events, std::uint64_t& missed) {
    std::int64_t last = -1;
    for (;;) {
      const std::string l = c.expect_line();
      if (l.empty()) return;
      const auto j = nlohmann::json::parse(l);
      if (j["event"] == "end") return;
      if (j["event"] == "events.lagged") {
        missed += j["data"]["missed"].get<std::uint64_t>();
        continue;
      }
      // An ASSERT failure here only returns from this lambda; the total checks after it then fail
      // as well.
      ASSERT_EQ(j["event"], "job.done");
      const auto n = j["data"]["n"].get<std::int64_t>();
      ASSERT_GT(n, last);  // in order, never twice
      last = n;
      ++events;
    }
  };
  std::uint64_t reader_events = 0, reader_missed = 0;
  // The reader drains on its own thread, so its queue keeps emptying while the test thread
  // publishes.
  std::thread drain([&] { count_until_end(reader, reader_events, reader_missed); });
  for (int k = 0; k < kEvents; ++k) {
    publish("job.done", {{"n", k}});
    // Others are answered while the stuck subscriber's queue stays full.
    if (k % 1000 == 999) {
      EXPECT_EQ(other.call(R"({"id":"s","method":"version"})"),
                R"({"id":"s","ok":true,"result":{"can_mutate":true}})");
    }
  }
  // Sent last on the same bus, marking where count_until_end stops.
  publish("end", nullptr);
  drain.join();
  // Received plus missed must equal exactly 3000: nothing lost without notice and nothing
  // delivered twice.
  EXPECT_EQ(reader_events + reader_missed, static_cast<std::uint64_t>(kEvents));

  std::uint64_t stuck_events = 0, stuck_missed = 0;
  // stuck is only read now, after every event was sent, so it must have fallen behind and received
  // lag notices.
  count_until_end(stuck, stuck_events, stuck_missed);
  EXPECT_EQ(stuck_events + stuck_missed, static_cast<std::uint64_t>(kEvents));
  EXPECT_GT(stuck_missed, 0u);
  // lag_notice builds the notice line itself. Parsed and rewritten compactly, it must carry missed
  // under data, with event events.lagged.
  EXPECT_EQ(domain::json::write_compact(nlohmann::json::parse(lag_notice(5))),
            R"({"data":{"missed":5},"event":"events.lagged"})");
}

// other must keep getting answers while other clients trickle bytes, vanish mid-line, vanish
// mid-request, or connect two hundred at once.
TEST_F(IpcServer, HostileClientsDoNotHoldUpOthers) {
  start();
  Client other(path_);
  const std::string version = R"({"id":"v","method":"version"})";
  const std::string answer = R"({"id":"v","ok":true,"result":{"can_mutate":true}})";

  // A request one byte at a time, with other clients served in between.
  Client trickle(path_);
  const std::string request = R"({"id":"t","method":"echo","params":"abc"})"
                              "\n";
  // Every tenth byte, other is answered, so a partial line on one connection must not hold up the
  // server's other connections.
  for (std::size_t k = 0; k < request.size(); ++k) {
    trickle.send(request.substr(k, 1));
    if (k % 10 == 0) {
      EXPECT_EQ(other.call(version), answer);
    }
  }
  EXPECT_EQ(trickle.expect_line(), R"({"id":"t","ok":true,"result":"abc"})");

  // Gone in the middle of a line, and gone while its request is being handled.
  {
    Client half(path_);
    // Goes out of scope with half a line sent. The server must drop the partial request, and
    // nothing is ever answered.
    half.send(R"({"id":1,"meth)");
  }
  {
    Client leaver(path_);
    // The hold request parks inside the dispatcher. other is still answered meanwhile, and then
    // leaver closes before its reply exists.
    leaver.send(R"({"id":1,"method":"hold"})"
                "\n");
    EXPECT_EQ(other.call(version), answer);
    leaver.close();
  }
  on_io([this] { dispatcher_->release.notify_one(); });  // its reply now goes nowhere
  // Producing a reply for a closed connection must not disturb the server for the rest.
  EXPECT_EQ(other.call(version), answer);

  // Many at once.
  std::vector<std::unique_ptr<Client>> crowd;
  // Two hundred connections each have one pending request before any reply is read.
  for (int k = 0; k < 200; ++k) {
    crowd.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(crowd.back()->connected());
    crowd.back()->send(R"({"id":)" + std::to_string(k) + R"(,"method":"echo","params":)" +
                       std::to_string(k) + "}\n");
  }
  // Replies are read connection by connection; each connection must get only its own echo.
  for (int k = 0; k < 200; ++k) {
    EXPECT_EQ(
        crowd[static_cast<std::size_t>(k)]->expect_line(),
        R"({"id":)" + std::to_string(k) + R"(,"ok":true,"result":)" + std::to_string(k) + "}");
  }
}

// A request in flight when shutdown is cancelled still gets its answer. After that the server
// closes the connection, removes its socket file and refuses new connections.
TEST_F(IpcServer, ShutdownLetsARunningRequestAnswerThenCloses) {
  start();
  Client client(path_);
  client.send(R"({"id":1,"method":"hold"})"
              "\n");
  // Cancel while the request is held, then let it finish.
  std::promise<void> held;
  // Waits on the executor for the dispatcher's held signal, so the cancel below happens only once
  // the request is inside hold.
  asio::co_spawn(
      rt_.executor(),
      [](std::shared_ptr<FakeDispatcher> d) -> asio::awaitable<void> {
        co_await d->held.notified();
      }(dispatcher_),
      [&](std::exception_ptr) { held.set_value(); });
  held.get_future().wait();
  shutdown_.cancel();
  // Released after the cancel, so the reply is produced during shutdown.
  on_io([this] { dispatcher_->release.notify_one(); });
  // Exactly one line and then the end: the reply goes out before the connection closes.
  EXPECT_EQ(client.lines_until_end(),
            std::vector<std::string>{R"({"id":1,"ok":true,"result":{"held":true}})"});
  stop();
  EXPECT_FALSE(std::filesystem::exists(path_));  // the socket file goes with the server
  EXPECT_FALSE(Client(path_).connected());
}

// Opening replaces a socket file that nobody listens on. It refuses a live socket or a regular
// file, and gives a new socket mode 0666 and close-on-exec. When the listener goes, it removes the
// socket only if that socket is still the one at the place.
TEST_F(IpcServer, SocketFileModeStaleAndLiveSockets) {
  // Creates a socket at path. Without listen, connecting to it fails, and a closed socket of that
  // kind leaves a stale file behind.
  auto bind_at = [](const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  };
  struct stat st {};

  {  // a stale socket file (its owner is gone) is replaced
    ::close(bind_at(path_, false));
    auto listener = PipeListener::open(path_);
    ASSERT_TRUE(listener) << listener.error().to_string();
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // 0666 so clients of any account can connect to the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_NE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // The listener's scope has ended, and its socket file went with it.
  EXPECT_FALSE(std::filesystem::exists(path_));

  {  // a live socket is left alone
    // Listening, so a connection attempt succeeds and the file counts as live.
    const int live = bind_at(path_, true);
    auto listener = PipeListener::open(path_);
    EXPECT_FALSE(listener);
    EXPECT_TRUE(std::filesystem::exists(path_));
    ::close(live);
    ::unlink(path_.c_str());
  }
  {  // so is a file that is not a socket
    infrastructure::testing::write_file(path_, "keep");
    EXPECT_FALSE(PipeListener::open(path_));
    EXPECT_EQ(infrastructure::testing::read_file(path_), "keep");
    ::unlink(path_.c_str());
  }
  {  // a socket file put in our place is not removed when we go
    // The place is swapped for another socket while ours is open. Resetting the listener must
    // leave that other socket in place.
    auto listener = PipeListener::open(path_);
    ASSERT_TRUE(listener);
    ::unlink(path_.c_str());
    const int theirs = bind_at(path_, true);
    // Assigning an error destroys the held listener, which runs its cleanup.
    listener = std::unexpected(domain::IoError{});
    EXPECT_TRUE(std::filesystem::exists(path_));
    ::close(theirs);
  }
}

// Two servers start at once on one place. The second looks the moment the first's socket is in
// place: it finds it answering and leaves it alone, and the first serves.
TEST_F(IpcServer, TwoServersStartingTogetherLeaveOneServing) {
  // Filled by the hook from inside the first open's linkat, so the second open runs the moment the
  // first's socket appears.
  std::optional<std::expected<PipeListener, domain::IoError>> second;
  after_link() = [&] { second.emplace(PipeListener::open(path_)); };
  auto first = PipeListener::open(path_);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  // Matched exactly as IoError::to_string formats it.
  EXPECT_EQ(second->error().to_string(), "Endereço já em uso (os error 98)");
  // A place counts as served by a listener if a client connects and that listener's descriptor
  // becomes readable within kGuardMs. That means the connection landed on this listener rather
  // than on another socket.
  auto served_by = [this](const PipeListener& listener) {
    Client client(path_);
    pollfd pending{listener.fd(), POLLIN, 0};
    return client.connected() && ::poll(&pending, 1, kGuardMs) == 1;
  };
  EXPECT_TRUE(served_by(*first));

  // A socket left behind is in place, and the second looks at it after the first found it
  // stale but before the first took it away: one of them takes the place, the other leaves it.
  first = std::unexpected(domain::IoError{});
  const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // Bound and then closed without listen: a stale socket file at the place.
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(left);
  second.reset();
  // Runs just as the first open is about to remove the stale file, so the second open looks at the
  // place at that moment.
  before_unlink() = [&] { second.emplace(PipeListener::open(path_)); };
  first = PipeListener::open(path_);
  ASSERT_TRUE(second.has_value());
  // Exactly one of the two opens must hold a listener, whichever one took the place.
  ASSERT_NE(first.has_value(), second->has_value());
  EXPECT_TRUE(served_by(first ? *first : **second));

  // Started on two threads at once, whatever the order: one serves, the other fails.
  first = std::unexpected(domain::IoError{});
  // Twenty rounds. In each, two threads are released together by a latch, exactly one open must
  // win, and the winner must be the one serving.
  for (int round = 0; round < 20; ++round) {
    std::latch go(2);
    std::optional<std::expected<PipeListener, domain::IoError>> opened[2];
    std::thread other([&] {
      go.arrive_and_wait();
      opened[1].emplace(PipeListener::open(path_));
    });
    go.arrive_and_wait();
    opened[0].emplace(PipeListener::open(path_));
    other.join();
    ASSERT_NE(opened[0]->has_value(), opened[1]->has_value()) << "round " << round;
    EXPECT_TRUE(served_by(**(opened[0]->has_value() ? opened[0] : opened[1])));
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{});  // the last winner took its socket away
}

// The private folders agents killed while starting left beside the socket's place are removed
// when the next one starts: only ours, of exactly that form, unlocked, holding nothing or one
// socket. One still in use by an agent starting at the same time is left to it.
TEST_F(IpcServer, FoldersKilledAgentsLeftBesideThePlaceAreRemoved) {
  namespace fs = std::filesystem;
  // Creates a folder in the temporary folder and returns its path, so a caller can append a file
  // name to it.
  auto folder = [this](const std::string& name) {
    fs::create_directory(dir_ / name);
    return dir_ / name;
  };
  // Leaves a stale socket file at path: bound, never listened on, then closed.
  auto socket_file = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  };
  // Left behind: removed.
  folder(".agent.sock.123.tmp");
  // The removed form: a dot, the place's name, a decimal number and .tmp, as a real folder holding
  // nothing or a single socket named s.
  socket_file(folder(".agent.sock.4567.tmp") / "s");
  // Anything else: kept.
  std::vector<std::string> kept = {".agent.sock.1.tmp",
                                   ".agent.sock.2.tmp",
                                   ".agent.sock.3.tmp",
                                   ".agent.sock.4.tmp",
                                   ".agent.sock.x5.tmp",
                                   ".agent.sock..tmp",
                                   ".other.sock.6.tmp",
                                   ".agent.sock.7.tmp",
                                   ".agent.sock.8.tmp",
                                   "agent.sock.9.tmp",
                                   "target"};
  // Each kept entry differs in one way. 1 holds a regular file, 2 holds a socket plus another
  // entry, and 3 holds a folder named s. 4 is a file, x5 and the empty one lack a number, and 6
  // has another place's name. 7 is a link to a folder, 8 is locked, and 9 lacks the leading dot.
  infrastructure::testing::write_file(folder(".agent.sock.1.tmp") / "s", "a file");
  socket_file(folder(".agent.sock.2.tmp") / "s");
  infrastructure::testing::write_file(dir_ / ".agent.sock.2.tmp" / "more", "");
  folder(".agent.sock.3.tmp");
  folder(".agent.sock.3.tmp/s");  // a folder where the socket would be
  infrastructure::testing::write_file(dir_ / ".agent.sock.4.tmp", "not a folder");
  folder(".agent.sock.x5.tmp");
  folder(".agent.sock..tmp");
  folder(".other.sock.6.tmp");
  fs::create_directory_symlink(folder("target"), dir_ / ".agent.sock.7.tmp");
  const int locked = ::open(folder(".agent.sock.8.tmp").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);  // an agent starting holds it
  folder("agent.sock.9.tmp");
  if (::geteuid() == 0) {  // another account's
    ASSERT_EQ(::chown(folder(".agent.sock.10.tmp").c_str(), 65534, 65534), 0);
    kept.push_back(".agent.sock.10.tmp");
  }

  // A second agent starts while the first is between bind and link: it clears what was left
  // behind, takes the place, and the first finds it live.
  std::optional<std::expected<PipeListener, domain::IoError>> second;
  // The hook passed to open runs the second open inside the first one. The second clears the
  // leftovers and takes the place, so the first finds the place live and fails.
  auto first = PipeListener::open(path_, [&] { second.emplace(PipeListener::open(path_)); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "Endereço já em uso (os error 98)");
  ASSERT_TRUE(second.has_value() && second->has_value());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  kept.push_back("agent.sock");
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  // The link at .agent.sock.7.tmp was kept and its target left untouched, so the cleanup did not
  // follow the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "target"));
  ::close(locked);
}

// Between bind and the mode, another account swaps a link to a file of root's in at the socket's
// place: that file keeps its mode and the socket is not opened over the link.
TEST_F(IpcServer, ALinkSwappedInAfterBindIsNeverChanged) {
  const std::string victim = (dir_ / "victim").string();
  infrastructure::testing::write_file(victim, "root's");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  // After bind, the hook replaces the bound socket with a symlink to victim, so any later work by
  // path at the place would reach victim.
  auto listener = PipeListener::open(path_, [&] {
    ::unlink(path_.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  });
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // victim keeps 0600; the socket mode was not applied through the link.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(listener);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // The symlink is left at the place, not removed by the failed open.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Nothing of ours is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only the symlink and victim remain: no private folder of ours is left.
  EXPECT_EQ(names, (std::vector<std::string>{"agent.sock", "victim"}));
}

// The socket's folder: one where other accounts can replace entries is refused.
TEST_F(IpcServer, SocketFolderOthersCanRewriteIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool opens;
  };
  // A folder passes if no other account can write in it, or if everyone can write but the sticky
  // bit is set. Group or world write without the sticky bit is refused, and so is a folder owned
  // by another account, whatever its mode.
  const std::vector<Case> cases = {
      {"private", 0700, 0, true},
      {"others read", 0755, 0, true},
      {"everyone writes, sticky", 01777, 0, true},
      {"everyone writes", 0777, 0, false},
      {"group writes", 0775, 0, false},
      {"another account's", 0755, 65534, false},
      {"another account's, sticky", 01755, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root hands a folder to another account
    const auto folder = dir_ / c.name;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string path = (folder / "agent.sock").string();
    auto listener = PipeListener::open(path);
    EXPECT_EQ(listener.has_value(), c.opens);
    if (listener) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u);
      EXPECT_TRUE(Client(path).connected());
    } else {
      EXPECT_EQ(listener.error().kind, domain::IoErrorKind::PermissionDenied);
      // The refusal names the folder in its message.
      EXPECT_EQ(listener.error().to_string(),
                "a pasta " + folder.string() + " aceita escrita de outras contas sem o bit sticky");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Dropping the listener must leave the folder empty, whether or not it opened.
    listener = std::unexpected(domain::IoError{});
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

// A second server on a place the first already serves does not take it over. serve_pipe finishes
// and logs a warning with the endpoint and the error, and the first server still accepts.
TEST_F(IpcServer, SecondServerOnALivePathLogsUnavailable) {
  start();
  log::testing::CaptureLogs logs;
  PipeServerContext ctx{dispatcher_, {}, shutdown_, {}, {}};
  auto second = asio::co_spawn(rt_.executor(), serve_pipe(path_, ctx), asio::use_future);
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  const auto* e = logs.find(log::Level::warn, "interface local indisponível");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field("endpoint"), path_);
  EXPECT_EQ(e->field("error"), "Endereço já em uso (os error 98)");
  EXPECT_TRUE(Client(path_).connected());  // the first one still serves
}

// After its 1 ms delay, delayed_restart must store true in the flag before cancelling the token.
// The waiting coroutine reads the flag as soon as it wakes, so the reverse order would read false.
TEST_F(IpcServer, RestartSetsTheFlagBeforeCancelling) {
  // The flag sits behind a shared_ptr, so the coroutine's copy of the request sees the same flag.
  RestartRequest restart{std::make_shared<std::atomic<bool>>(false), runtime::CancelToken{}};
  std::promise<bool> seen;
  asio::co_spawn(
      rt_.executor(),
      [](RestartRequest r, std::promise<bool>& p) -> asio::awaitable<void> {
        co_await r.token.cancelled();
        p.set_value(r.flag->load());
      }(restart, seen),
      asio::detached);
  delayed_restart(rt_.executor(), restart, 1ms);
  auto flag = seen.get_future();
  ASSERT_EQ(flag.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  EXPECT_TRUE(flag.get());
}

// A child that takes another uid (and maybe the operators group) connects and asks for a
// privileged method and its rights.
TEST_F(IpcServer, ForkedClientsUnderAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  static constexpr gid_t kOperators = 54321;
  constexpr uid_t kOther = 65534;
  // Rights come from the peer's credentials, checked by peer_has_rights against the server's
  // effective uid and kOperators.
  start([](int fd) {
    return infrastructure::peer_has_rights(infrastructure::read_peer_credentials(fd), ::geteuid(),
                                           kOperators, {});
  });
  struct Run {
    bool with_group;
    std::string expected;
  };
  // Without the group, pause is refused and version reports can_mutate false; with the group, both
  // succeed.
  const std::string forbidden =
      R"({"error":{"code":"forbidden","message":"esta ação exige administrador ou o grupo de operadores do Ovra"},"id":1,"ok":false})"
      "\n"
      R"({"id":2,"ok":true,"result":{"can_mutate":false}})"
      "\n";
  const std::string allowed = R"({"id":1,"ok":true,"result":{"paused":true}})"
                              "\n"
                              R"({"id":2,"ok":true,"result":{"can_mutate":true}})"
                              "\n";
  for (const Run& run : {Run{false, forbidden}, Run{true, allowed}}) {
    const std::string request = R"({"id":1,"method":"pause"})"
                                "\n"
                                R"({"id":2,"method":"version"})"
                                "\n";
    const std::vector<gid_t> groups =
        run.with_group ? std::vector<gid_t>{kOperators} : std::vector<gid_t>{};
    // The exchange runs in a child under kOther with the listed supplementary groups, and both
    // replies are compared as one text.
    EXPECT_EQ(ovra::testing::exchange_as(path_, request, kOther, groups), run.expected)
        << (run.with_group ? "with the group" : "without the group");
  }
}

}  // namespace
}  // namespace ovra::presentation::ipc
