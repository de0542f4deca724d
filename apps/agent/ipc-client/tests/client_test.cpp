/*
 * Tests the IPC client in two layers. Its pure rules are checked from tables of inputs and
 * expected outcomes. PipeTest then runs the client's coroutines on a runtime against a FakeServer
 * that the test thread drives. In each socket test the coroutine is started first with start().
 * The test thread then accepts, reads the request line and writes scripted bytes, and get()
 * collects the result within the guard time. Results are turned into strings or expected values,
 * so one comparison covers both the success and the error paths.
 */
#include "ovra/ipc_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovra/ipc_client/testing/fake_server.hpp"
#include "ovra/ipc_client/testing/spawn.hpp"
#include "ovra/runtime/runtime.hpp"

namespace ovra::ipc_client {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::get;
using ::testing::HasSubstr;
using testing::start;
using ::testing::StartsWith;
using testing::TempDir;

// ---- pure rules --------------------------------------------------------------------------------

TEST(SocketPath, OnlyAnAbsolutePathReplacesTheDefault) {
  // Each case pairs an environment value, null for unset, with the path socket_path_from must
  // give; only the absolute value replaces the default.
  const struct {
    const char* variable;
    std::string expected;
  } cases[] = {
      {nullptr, "/run/ovra-agent.sock"},
      {"", "/run/ovra-agent.sock"},
      {"agent.sock", "/run/ovra-agent.sock"},
      {"./agent.sock", "/run/ovra-agent.sock"},
      {"/tmp/station/agent.sock", "/tmp/station/agent.sock"},
  };
  for (const auto& c : cases) {
    // A null pointer can't be streamed, so the failure message prints "(unset)" for it.
    EXPECT_EQ(socket_path_from(c.variable), c.expected) << (c.variable ? c.variable : "(unset)");
  }
}

struct LineCase {
  const char* line;
  // "event NAME DATA", "ok ID RESULT", "err ID CODE MESSAGE", or "json" for an undecodable line.
  const char* expected;
};

// Flattens a classification into one comparable string: Json errors become "json" and any other
// error "other" plus its text, so an unexpected kind of failure shows in the mismatch; events
// print name and dumped data, and replies print the dumped id and then either the result or the
// error code and message.
std::string describe(const std::expected<Incoming, ClientError>& in) {
  if (!in) return in.error().is<ClientError::Json>() ? "json" : "other " + in.error().text();
  if (const auto* e = std::get_if<Event>(&*in)) return "event " + e->name + " " + e->data.dump();
  const auto& r = std::get<Reply>(*in);
  if (r.outcome) return "ok " + r.id.dump() + " " + r.outcome->dump();
  return "err " + r.id.dump() + " " + r.outcome.error().code + " " + r.outcome.error().message;
}

TEST(ClassifyLine, EachLineMeansWhatTheProtocolSays) {
  // Per the table, ok true wins over an error member, and a string event key wins over reply
  // fields while a null one is ignored. Trailing spaces, \r and \t are accepted. With ok missing,
  // null or false and no error, the result is a bad_reply error that keeps the id, or null for {}.
  // Duplicate keys, wrong types, and truncated, blank or empty input are Json errors.
  const std::vector<LineCase> cases = {
      {R"({"id":1,"ok":true,"result":{"a":1}})", R"(ok 1 {"a":1})"},
      {R"({"id":1,"ok":true})", "ok 1 null"},
      {R"({"id":1,"ok":true,"result":5,"error":{"code":"c","message":"m"}})", "ok 1 5"},
      {R"({"id":1,"ok":false,"error":{"code":"forbidden","message":"sem direito"}})",
       "err 1 forbidden sem direito"},
      {R"({"id":1,"error":{"code":"io","message":"disco"}})", "err 1 io disco"},
      {R"({"id":1,"ok":false})", "err 1 bad_reply resposta sem ok nem error"},
      {R"({"id":1})", "err 1 bad_reply resposta sem ok nem error"},
      {R"({"id":1,"ok":null,"error":null})", "err 1 bad_reply resposta sem ok nem error"},
      {R"({})", "err null bad_reply resposta sem ok nem error"},
      {R"({"event":"job.done","data":{"job_id":"j"}})", R"(event job.done {"job_id":"j"})"},
      {R"({"event":"pause.changed"})", "event pause.changed null"},
      {R"({"event":"x","id":1,"ok":true,"result":2})", "event x null"},
      {R"({"event":null,"id":"7","ok":true})", R"(ok "7" null)"},
      {R"({"id":1,"ok":true,"extra":[1,2]} )", "ok 1 null"},
      {"{\"id\":1,\"ok\":true}\r\t ", "ok 1 null"},
      {R"({"id":1,"ok":false,"error":{"code":"x"}})", "json"},
      {R"({"id":1,"ok":false,"error":{"code":"x","message":3}})", "json"},
      {R"({"id":1,"ok":true,"ok":true})", "json"},
      {R"({"id":1,"ok":"true"})", "json"},
      {R"({"event":5})", "json"},
      {R"({"id":1,"ok":tr)", "json"},
      {"", "json"},
      {"   ", "json"},
      {"[", "json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_line(c.line)), c.expected) << c.line;
  }
}

TEST(ClassifyLine, JsonErrorNamesThePlace) {
  const auto in = classify_line(R"({"id":1,"ok":false,"error":{"code":"x"}})");
  ASSERT_FALSE(in);
  // The Json error keeps the parser's message, naming the missing field and the line and column.
  EXPECT_THAT(in.error().text(), StartsWith("resposta inválida: missing field `message`"));
  EXPECT_THAT(in.error().text(), HasSubstr("line 1 column"));
}

TEST(Answers, OnlyTheSameNonNegativeWholeNumber) {
  // answers is true only for an integer equal to the expected id: strings, fractions, exponent
  // forms, negatives, null and containers never match, and 0 does not answer 1.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true},    {"2", false},    {"\"1\"", false}, {"1.0", false},
      {"1e0", false}, {"-1", false},   {"null", false},  {"[1]", false},
      {"{}", false},  {"true", false}, {"0", false},     {"18446744073709551615", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(answers(json::parse(text), 1), expected) << text;
  }
  // 18446744073709551615 is 2^64-1, so matching covers the whole unsigned 64-bit range.
  EXPECT_TRUE(answers(json::parse("18446744073709551615"), 18446744073709551615ULL));
}

TEST(TrustedServer, RootOrOurselves) {
  struct Case {
    uid_t server;
    uid_t own;
    bool trusted;
  };
  // The server's uid passes when it is 0 or the client's own; a client running as root still
  // refuses a server of uid 1000.
  for (const Case& c : std::vector<Case>{{0, 1000, true},
                                         {1000, 1000, true},
                                         {0, 0, true},
                                         {1001, 1000, false},
                                         {65534, 0, false},
                                         {1000, 0, false}}) {
    EXPECT_EQ(trusted_server_uid(c.server, c.own), c.trusted) << c.server << " " << c.own;
  }
}

TEST(ClientErrorText, DisplayAndWireForms) {
  struct Case {
    ClientError error;
    const char* text;
    RemoteError wire;
  };
  // Every local failure maps to code unavailable with the display text as message, Untrusted to
  // untrusted with only its inner message, and Remote keeps its code and message unchanged.
  const std::vector<Case> cases = {
      {ClientError{ClientError::Io{domain::IoError::from_errno(ENOENT)}},
       "interface local: Arquivo ou diretório inexistente (os error 2)",
       {"unavailable", "interface local: Arquivo ou diretório inexistente (os error 2)"}},
      {ClientError{ClientError::Json{{"expected value at line 1 column 1"}}},
       "resposta inválida: expected value at line 1 column 1",
       {"unavailable", "resposta inválida: expected value at line 1 column 1"}},
      {ClientError{ClientError::Closed{}},
       "conexão encerrada pelo agente",
       {"unavailable", "conexão encerrada pelo agente"}},
      {ClientError{ClientError::Untrusted{"o processo 9 do outro lado do socket não é o serviço "
                                          "OvraAgent"}},
       "servidor não confiável: o processo 9 do outro lado do socket não é o serviço OvraAgent",
       {"untrusted", "o processo 9 do outro lado do socket não é o serviço OvraAgent"}},
      {ClientError{ClientError::Remote{{"forbidden", "esta ação exige administrador"}}},
       "forbidden: esta ação exige administrador",
       {"forbidden", "esta ação exige administrador"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(to_wire_error(c.error), c.wire) << c.text;
  }
}

// ---- against a socket --------------------------------------------------------------------------

class PipeTest : public ::testing::Test {
 protected:
  // dir_ is declared before server_ because the socket path lives in it; the destructor stops the
  // runtime before the members, so no coroutine touches the socket while it closes.
  PipeTest() : server_(dir_.file("agent.sock")) { rt_.start(); }
  ~PipeTest() override { rt_.shutdown(); }

  auto ex() { return rt_.executor(); }

  TempDir dir_;
  FakeServer server_;
  runtime::Runtime rt_{1};
};

using CallResult = std::expected<json, ClientError>;

TEST_F(PipeTest, RequestLinesAreNumberedPerConnection) {
  // The path is a by-value coroutine parameter, so the frame holds its own copy after start()
  // returns.
  auto done = start(ex(), [](std::string path) -> asio::awaitable<std::vector<CallResult>> {
    std::vector<CallResult> out;
    // Two connections in a row show that request ids start again at 1 on each connection.
    for (int conn = 0; conn < 2; ++conn) {
      auto c = co_await connect_pipe(path);
      if (!c) co_return std::vector<CallResult>{std::unexpected(c.error())};
      out.push_back(co_await c->call("status", nullptr));
      json params{{"minutes", 15}};  // bound first: g++ 12 and braced lists in co_await
      out.push_back(co_await c->call("pause", std::move(params)));
    }
    co_return out;
  }(server_.path()));

  // Mirrors the coroutine step by step, answering each request before the client sends the next.
  for (int conn = 0; conn < 2; ++conn) {
    auto c = server_.accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->read_line(), R"({"id":1,"method":"status","params":null})");
    c->write(R"({"id":1,"ok":true,"result":{"n":1}})"
             "\n");
    EXPECT_EQ(c->read_line(), R"({"id":2,"method":"pause","params":{"minutes":15}})");
    c->write(R"({"id":2,"ok":true,"result":{"n":2}})"
             "\n");
  }
  const auto results = get(done);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    // i % 2 + 1 is 1 for status and 2 for pause; for example results[2] is the second connection's
    // status reply {"n":1}.
    EXPECT_EQ(*results[i], (json{{"n", i % 2 + 1}}));
  }
}

TEST_F(PipeTest, CallSkipsOtherRepliesAndKeepsEventsInOrder) {
  struct Out {
    // Starts as a JSON null value so Out can be built before the call fills it.
    CallResult result{json()};
    std::vector<Event> events;
  };
  auto done = start(ex(), [](std::string path) -> asio::awaitable<Out> {
    auto c = co_await connect_pipe(path);
    if (!c) co_return Out{std::unexpected(c.error()), {}};
    Out out;
    out.result = co_await c->call("events.subscribe", nullptr);
    // Events that arrived while call() waited must come out first and in order, followed by the
    // one after the reply.
    for (int i = 0; i < 3; ++i) {
      auto e = co_await c->next_event();
      if (!e) break;
      out.events.push_back(*e);
    }
    co_return out;
  }(server_.path()));

  auto c = server_.accept();
  ASSERT_TRUE(c);
  c->read_line();
  // Replies whose id is a string, a fraction or negative don't answer request 1 and are skipped,
  // while events between them are kept. The first reply with id 1 ends the call. The second one
  // reaches no caller and never appears as an event, so next_event yields a, b and then c.
  c->write(R"({"event":"a","data":1})"
           "\n"
           R"({"id":"1","ok":true,"result":"text id"})"
           "\n"
           R"({"id":1.0,"ok":true,"result":"fraction"})"
           "\n"
           R"({"id":-1,"ok":true,"result":"negative"})"
           "\n"
           R"({"event":"b","data":2})"
           "\n"
           R"({"id":1,"ok":true,"result":{"subscribed":true}})"
           "\n"
           R"({"id":1,"ok":true,"result":"late reply nobody waits for"})"
           "\n"
           R"({"event":"c","data":3})"
           "\n");
  const Out out = get(done);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*out.result, (json{{"subscribed", true}}));
  EXPECT_EQ(out.events, (std::vector<Event>{{"a", 1}, {"b", 2}, {"c", 3}}));
}

TEST_F(PipeTest, RemoteErrorEndsTheCall) {
  auto done = start(ex(), [](std::string path) -> asio::awaitable<CallResult> {
    auto c = co_await connect_pipe(path);
    if (!c) co_return std::unexpected(c.error());
    co_return co_await c->call("pause", nullptr);
  }(server_.path()));
  auto c = server_.accept();
  ASSERT_TRUE(c);
  c->read_line();
  // Keys come in an order the client must not rely on; ok false with an error object ends the call
  // with a Remote error carrying that code and message.
  c->write(R"({"error":{"code":"forbidden","message":"sem direito"},"id":1,"ok":false})"
           "\n");
  const auto r = get(done);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<ClientError::Remote>());
  EXPECT_EQ(to_wire_error(r.error()), (RemoteError{"forbidden", "sem direito"}));
}

// A partial line followed by end of stream still goes to the decoder, which fails as Json; the
// next read reports Closed rather than repeating the error.
TEST_F(PipeTest, HalfLineThenCloseIsDecodedThenClosed) {
  auto done = start(ex(), [](std::string path) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto c = co_await connect_pipe(path);
    if (!c) co_return std::vector<std::string>{c.error().text()};
    auto first = co_await c->call("status", nullptr);
    texts.push_back(first ? first->dump() : first.error().text());
    auto second = co_await c->read_message();
    texts.push_back(second ? "message" : second.error().text());
    co_return texts;
  }(server_.path()));
  auto c = server_.accept();
  ASSERT_TRUE(c);
  c->read_line();
  c->write(R"({"id":1,"ok":tr)");
  c->shutdown();
  const auto texts = get(done);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], StartsWith("resposta inválida: "));
  EXPECT_EQ(texts[1], "conexão encerrada pelo agente");
}

TEST_F(PipeTest, ReadFailures) {
  struct Case {
    std::string bytes;  // written before the server closes
    const char* text_prefix;
  };
  // No bytes give Closed; an 0xff byte fails the UTF-8 check under the Io error prefix; a blank
  // line fails JSON decoding.
  const std::vector<Case> cases = {
      {"", "conexão encerrada pelo agente"},
      {"{\"event\":\"\xff\"}\n", "interface local: linha recebida não é UTF-8 válido"},
      {"\n", "resposta inválida: "},
      // A last line without its line feed still counts.
      {R"({"id":1,"ok":true,"result":"no newline"})", "\"no newline\""},
  };
  // One server serves every case in turn; each iteration's connection is destroyed before the next
  // accept.
  for (const auto& tc : cases) {
    auto done = start(ex(), [](std::string path) -> asio::awaitable<std::string> {
      auto c = co_await connect_pipe(path);
      if (!c) co_return c.error().text();
      auto r = co_await c->call("status", nullptr);
      co_return r ? r->dump() : r.error().text();
    }(server_.path()));
    auto c = server_.accept();
    ASSERT_TRUE(c);
    c->read_line();
    c->write(tc.bytes);
    c->shutdown();
    // StartsWith is used because Json messages carry the parser's detail after the prefix.
    EXPECT_THAT(get(done), StartsWith(tc.text_prefix)) << tc.bytes;
  }
}

TEST_F(PipeTest, LinesLongerThanTheReadBufferArriveWhole) {
  // 50000 characters make the reply line many times longer than the fake's own 4096-byte read
  // chunk.
  const std::string big(50000, 'x');
  auto done = start(ex(), [](std::string path) -> asio::awaitable<CallResult> {
    auto c = co_await connect_pipe(path);
    if (!c) co_return std::unexpected(c.error());
    co_return co_await c->call("logs.tail", nullptr);
  }(server_.path()));
  auto c = server_.accept();
  ASSERT_TRUE(c);
  c->read_line();
  c->reply(1, json{{"lines", {big}}});
  const auto r = get(done);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["lines"][0], big);
}

TEST_F(PipeTest, NoAgentIsUnavailable) {
  // Closing removes the socket file, so connect fails with ENOENT, reported as an Io error with
  // code unavailable.
  server_.close();
  auto done = start(ex(), [](std::string path) -> asio::awaitable<std::string> {
    auto c = co_await connect_pipe(path);
    co_return c ? std::string("connected")
                : to_wire_error(c.error()).code + "|" + to_wire_error(c.error()).message;
  }(server_.path()));
  EXPECT_EQ(get(done),
            "unavailable|interface local: Arquivo ou diretório inexistente (os error 2)");
}

// A server of another user is refused before anything is written. Needs root to become that
// user; the socket's peer credentials are those of the process that called listen().
TEST_F(PipeTest, ServerOfAnotherUserIsUntrusted) {
  // Only root can switch to another uid, so otherwise the case is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  const std::string path = dir_.file("other.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The parent binds, so the socket file exists in dir_; the child listens only after switching to
  // uid and gid 65534.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  int ready[2];
  // The pipe makes the parent wait until the child is listening; without it connect could run
  // before listen and be refused.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    char byte = 0;
    // setgid comes before setuid, because once the uid is dropped the process may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    const ssize_t n = c >= 0 ? ::read(c, buf, sizeof(buf)) : -1;
    ::_exit(n == 0 ? 0 : 2);  // the client closed without writing anything
  }
  ::close(fd);
  ::close(ready[1]);
  char byte = 0;
  // The parent closed its write end, so a child that exits early makes read return 0 and the
  // assert fail instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto done = start(ex(), [](std::string p) -> asio::awaitable<std::string> {
    auto c = co_await connect_pipe(p);
    co_return c ? std::string("connected") : c.error().text() + "|" + to_wire_error(c.error()).code;
  }(path));
  const std::string text = get(done);
  int status = 0;
  // Reaping the child after connect returns tells whether the client sent any byte before it
  // closed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text, "servidor não confiável: o processo " + std::to_string(child) +
                      " do outro lado do socket não é o serviço OvraAgent|untrusted");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ovra::ipc_client
