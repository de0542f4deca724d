/*
 * Exercises the agent's HTTP API client against an in-process TestCloud that logs every request it
 * receives and serves scripted replies. Each test builds a client with make_api, which wraps
 * http_api_new using settings from test_settings. It drives the awaitable calls to completion with
 * run, or with co_spawn on a private io_context, then compares what the cloud received and what
 * the call returned. The groups cover the wire form of each call, how replies map to errors and
 * records, the capped content download, cancellation and shutdown, TLS roots and redirects, proxy
 * choice from environment variables, the compiled root bundle and status-line texts.
 */
#include "ovra/infrastructure/net/http_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/test_time_scale.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "run_awaitable.hpp"

namespace ovra::infrastructure {
namespace {

namespace asio = boost::asio;
using application::ApiClientError;
using domain::ErrorCode;
using domain::PrintError;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using ovra::testing::TestCloudOptions;
using Json = nlohmann::ordered_json;

// 33,554,432 bytes is 32 × 1024 × 1024, the largest content body the download accepts. The
// download cases probe exactly this size and one byte more, and expect the "acima de 32 MB" error
// only for the latter.
constexpr std::uint64_t kCap = 33'554'432;

using testing::run;

// Agent settings built as in production, except that the environment lookup finds no variable, so
// no proxy from the real process environment reaches a test. Trust roots are an empty string
// unless a test passes a PEM.
HttpSettings test_settings(std::string trust = {}) {
  return agent_http_settings(
      build::kVersion, std::move(trust),
      [](std::string_view) { return std::optional<std::string>(); }, std::chrono::seconds(20));
}

// Builds an HttpApi over a config holding the given base URL and token. The fixed station name
// reappears in the register body that the wire test expects. The download limit defaults to
// build::test_limit of 20 seconds; one test passes 2 seconds instead.
std::shared_ptr<HttpApi> make_api(
    std::string base, std::string token = "ovstn_test_token",
    HttpSettings settings = test_settings(),
    std::chrono::milliseconds download = build::test_limit(std::chrono::seconds(20))) {
  domain::Config config;
  config.api_url = std::move(base);
  config.station_token = std::move(token);
  config.station_name = "Balcão 1";
  auto api = http_api_new(config, std::move(settings), std::string(build::kVersion), download);
  // A non-fatal EXPECT is used because gtest's ASSERT macros cannot appear in a function that
  // returns a value.
  EXPECT_TRUE(api.has_value());
  return *api;
}

// The system name holds double quotes, so the printers wire case checks that JSON escaping turns
// them into \" in the body.
domain::PrinterInfo usb_label() {
  domain::PrinterInfo p;
  p.system_name = "Zebra \"ZD\"";
  p.kind = domain::PrinterKind::Zpl;
  p.connection = domain::PrinterConnection::Usb;
  p.state = domain::PrinterState::Idle;
  p.is_default = true;
  return p;
}

// Every request, with or without a bearer, must carry this agent name joined to the build version
// by a slash.
std::string ua() { return "ovra-agent/" + std::string(build::kVersion); }

template <class T>
asio::awaitable<void> discard(asio::awaitable<T> op) {
  co_await std::move(op);
}

// ---- wire forms -------------------------------------------------------------------------------

struct WireCase {
  std::string name;
  // The API call to make against the shared client.
  std::function<asio::awaitable<void>(HttpApi&)> call;
  std::string method;
  // The expected request target: the path plus any query, percent-encoded exactly as it must
  // appear on the wire.
  std::string target;
  // When true, Authorization must equal "Bearer " plus the trimmed token; when false, the header
  // must be absent.
  bool bearer;
  // An empty string, as for reprint, means a body of zero bytes; its Content-Type is then left
  // unchecked.
  std::optional<std::string> body;  // nullopt: no body at all
};

// The single client is given three trailing slashes on its base URL and a token wrapped in
// whitespace. Each expected target starts with exactly one slash and each bearer carries the bare
// token, so every case also checks both normalizations.
TEST(HttpApiWire, EveryCallSendsItsMethodPathHeadersAndBody) {
  TestCloud cloud;
  // Trailing slashes go, the token is trimmed; the path follows the last non-slash character.
  auto api = make_api(cloud.base_url() + "///", " \tovstn_test_token \n");
  // A default-constructed token is never cancelled, so each call runs until the cloud has
  // answered.
  const runtime::CancelToken token;
  const std::string version(build::kVersion);
  const std::string os(build::kOs);
  // The message holds quotes and a newline, so the expected failed body shows them escaped as \"
  // and \n.
  domain::report::Failed failed{"j1", PrintError{ErrorCode::Timeout, "linha \"1\"\nlinha 2"},
                                false};
  // In the jobs query a space becomes '+', '&' becomes %26, '/' becomes %2F and 'é' becomes its
  // UTF-8 bytes %C3%A9, while '*' is left as is. Register sends no bearer because its token
  // travels in the body. Printer objects and the printers body list their keys alphabetically.
  const std::vector<WireCase> cases = {
      {"register", [&](HttpApi& a) { return discard(a.register_station(token)); }, "POST",
       "/agent/register", false,
       R"({"station_token":"ovstn_test_token","station_name":"Balcão 1","agent_version":")" +
           version + R"(","os":")" + os + R"("})"},
      {"jobs without cursor",
       [&](HttpApi& a) { return discard(a.fetch_jobs(std::nullopt, token)); }, "GET", "/agent/jobs",
       true, std::nullopt},
      {"jobs after an id with a blank and an ampersand",
       [&](HttpApi& a) { return discard(a.fetch_jobs("a b&c/é*", token)); }, "GET",
       "/agent/jobs?after=a+b%26c%2F%C3%A9*", true, std::nullopt},
      {"ack",
       [&](HttpApi& a) { return discard(a.report_status(domain::report::Ack{"j1"}, token)); },
       "POST", "/agent/jobs/j1/status", true, std::string(R"({"status":"ack"})")},
      {"done with a slash in the id",
       [&](HttpApi& a) {
         // "a/b?c#d e" must become a%2Fb%3Fc%23d%20e. Every reserved character is escaped and a
         // space becomes %20 rather than '+', so the id stays a single path segment.
         return discard(a.report_status(domain::report::Done{"a/b?c#d e"}, token));
       },
       "POST", "/agent/jobs/a%2Fb%3Fc%23d%20e/status", true, std::string(R"({"status":"done"})")},
      {"canceled",
       [&](HttpApi& a) { return discard(a.report_status(domain::report::Canceled{"j1"}, token)); },
       "POST", "/agent/jobs/j1/status", true, std::string(R"({"status":"canceled"})")},
      {"failed, not retryable", [&](HttpApi& a) { return discard(a.report_status(failed, token)); },
       "POST", "/agent/jobs/j1/status", true,
       std::string(
           R"({"status":"failed","error":"timeout","message":"linha \"1\"\nlinha 2","retryable":false})")},
      {"printers", [&](HttpApi& a) { return discard(a.report_printers({usb_label()}, token)); },
       "PUT", "/agent/printers", true,
       R"({"os":")" + os +
           R"(","printers":[{"connection":"usb","default":true,"kind":"zpl","state":"idle","system_name":"Zebra \"ZD\""}],"version":")" +
           version + R"("})"},
      {"no printers", [&](HttpApi& a) { return discard(a.report_printers({}, token)); }, "PUT",
       "/agent/printers", true,
       R"({"os":")" + os + R"(","printers":[],"version":")" + version + R"("})"},
      {"update offer", [&](HttpApi& a) { return discard(a.check_update(token)); }, "GET",
       "/agent/update?version=" + version + "&platform=" + std::string(build::kPlatform) +
           "&os=" + os,
       true, std::nullopt},
      {"reprint", [&](HttpApi& a) { return discard(a.request_reprint("a/b", token)); }, "POST",
       "/agent/jobs/a%2Fb/retry", true, std::string()},
      {"disconnect", [&](HttpApi& a) { return discard(a.disconnect_station(token)); }, "DELETE",
       "/agent/station", true, std::nullopt},
  };
  // Each case must add exactly one request. Counting from the size before the call keeps the
  // requests of earlier cases out of the comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = cloud.requests().size();
    // run blocks until the call completes; the discarded result means only the request the cloud
    // logged is checked.
    run(c.call(*api));
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("User-Agent"), ua());
    EXPECT_EQ(r.header("Authorization"),
              c.bearer ? std::optional<std::string>("Bearer ovstn_test_token") : std::nullopt);
    // No Accept-Encoding header is sent, so the client never asks for a compressed reply.
    EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
    // A nullopt body must arrive as zero bytes with no Content-Type; any non-empty body must be
    // labelled application/json.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      if (!c.body->empty()) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
  }
}

// ---- replies ----------------------------------------------------------------------------------

TEST(HttpApiReplies, StatusOutside2xxGivesTheStatusAndBodyAndOnly401And403AreUnauthorized) {
  // message is the full text expected in ApiClientError, and unauthorized is its flag.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    bool unauthorized;
  };
  // Each message is "API respondeu ", then status_line, then ": " and the raw body. 599 has no
  // reason phrase, a 302 without Location is not followed but reported like any other status, and
  // the stray 0xff byte does not reach the message as is: the three bytes shown stand in its
  // place.
  const std::vector<Case> cases = {
      {401, "{\"e\":1}", "API respondeu 401 Unauthorized: {\"e\":1}", true},
      {403, "proibido", "API respondeu 403 Forbidden: proibido", true},
      {402, "x", "API respondeu 402 Payment Required: x", false},
      {404, "", "API respondeu 404 Not Found: ", false},
      {500, "falhou", "API respondeu 500 Internal Server Error: falhou", false},
      {503, "", "API respondeu 503 Service Unavailable: ", false},
      {599, "?", "API respondeu 599 <unknown status code>: ?", false},
      {302, "", "API respondeu 302 Found: ", false},  // a redirect without a Location
      {400, std::string("a\xff") + "b",
       "API respondeu 400 Bad Request: a\xEF\xBF\xBD"
       "b",
       false},
  };
  TestCloud cloud;
  auto api = make_api(cloud.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each pass scripts one reply with a count of 1 for the jobs route, so each case's fetch gets
    // its own status and body.
    cloud.script("GET", "/agent/jobs", Reply{.status = c.status, .body = c.body}, 1);
    // {} passes a default token that is never cancelled.
    auto result = run(api->fetch_jobs(std::nullopt, {}));
    ASSERT_FALSE(result);
    // 402 is a 4xx like 401 and 403, yet its unauthorized flag stays false; only those two codes
    // set it.
    EXPECT_EQ(result.error(), (ApiClientError{c.message, c.unauthorized}));
  }
  // The pipe's calls keep the status itself.
  cloud.script("DELETE", "/agent/station", Reply{.status = 404, .body = "sem estação"}, 1);
  // disconnect_station returns an ApiError rather than an ApiClientError. The 404 and the raw body
  // are kept as an api_error::Status, and api_error_debug renders them in the struct-like form
  // compared below.
  auto disconnected = run(api->disconnect_station({}));
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error(), ApiError(api_error::Status{404, "sem estação"}));
  EXPECT_EQ(api_error_debug(disconnected.error()), "Status { status: 404, body: \"sem estação\" }");
}

// Any 2xx whose body does not decode into the call's record gives the same fixed transport message
// with unauthorized false. Missing field, wrong type, repeated key, trailing text, non-JSON,
// unknown enum value and an empty body all end there.
TEST(HttpApiReplies, BodiesThatDoNotDecodeAreTransportErrors) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
  };
  // A repeated station_id is rejected rather than taking the last value. Format "PDF" is unknown
  // although "pdf" decodes in RecordsDecodeWithTheirDefaults, so formats are matched with case.
  const std::vector<Case> cases = {
      {"register without ws_url", "POST", "/agent/register", R"({"station_id":"s"})"},
      {"register with a number id", "POST", "/agent/register",
       R"({"station_id":1,"ws_url":"ws://x"})"},
      {"register with a duplicate", "POST", "/agent/register",
       R"({"station_id":"s","station_id":"t","ws_url":"ws://x"})"},
      {"register with trailing text", "POST", "/agent/register",
       R"({"station_id":"s","ws_url":"ws://x"} x)"},
      {"jobs not JSON", "GET", "/agent/jobs", "<html>"},
      {"jobs with a job that lacks its url", "GET", "/agent/jobs",
       R"({"jobs":[{"id":"1","printer_system_name":"P","format":"zpl"}]})"},
      {"jobs with an unknown format", "GET", "/agent/jobs",
       R"({"jobs":[{"id":"1","printer_system_name":"P","format":"PDF","content_url":"u"}]})"},
      {"offer without available", "GET", "/agent/update", R"({"version":"1.0.0"})"},
      {"empty 200", "GET", "/agent/jobs", ""},
  };
  TestCloud cloud;
  auto api = make_api(cloud.base_url());
  const ApiClientError decoding{"rede: error decoding response body", false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.script(c.method, c.path, Reply{.status = 200, .body = c.body}, 1);
    std::optional<ApiClientError> error;
    // The path alone picks the call to make; the method field only serves to script the reply.
    if (c.path == "/agent/register") {
      auto r = run(api->register_station({}));
      if (!r) error = r.error();
    } else if (c.path == "/agent/jobs") {
      auto r = run(api->fetch_jobs(std::nullopt, {}));
      if (!r) error = r.error();
    } else {
      auto r = run(api->check_update({}));
      if (!r) error = r.error();
    }
    EXPECT_EQ(error, decoding);
  }
  // A 201 is decoded too, and "{}" lacks the created job's id. Reprint's error is an ApiError, so
  // its text is read through api_error_message.
  cloud.script("POST", "/agent/jobs/j/retry", Reply{.status = 201, .body = "{}"}, 1);
  auto created = run(api->request_reprint("j", {}));
  ASSERT_FALSE(created);
  EXPECT_EQ(api_error_message(created.error()), "rede: error decoding response body");
}

// Absent or null fields take defaults, unknown keys are ignored and key order does not matter.
TEST(HttpApiReplies, RecordsDecodeWithTheirDefaults) {
  // The cloud's default register reply carries back the station id and the poll interval of 30
  // given here.
  TestCloud cloud({.station_id = "st_9", .poll_interval = 30});
  auto api = make_api(cloud.base_url());
  auto registered = run(api->register_station({}));
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(*registered, (application::RegisterResponse{"st_9", cloud.ws_url(), 30}));

  cloud.script(
      "POST", "/agent/register",
      Reply{.body = R"({"ws_url":"wss://a/ws","poll_interval":null,"x":[1],"station_id":"s"})"}, 1);
  registered = run(api->register_station({}));
  ASSERT_TRUE(registered);
  // A poll_interval of null becomes nullopt, the unknown "x" array is skipped, and station_id may
  // come last.
  EXPECT_EQ(*registered, (application::RegisterResponse{"s", "wss://a/ws", std::nullopt}));

  cloud.script("GET", "/agent/jobs", Reply{.body = "{}"}, 1);
  auto polled = run(api->fetch_jobs(std::nullopt, {}));
  ASSERT_TRUE(polled);
  // "{}" decodes to a PollResponse equal to a default-constructed one: no jobs and no
  // cancellations.
  EXPECT_EQ(*polled, application::PollResponse{});

  // The job has no copies field, so the decoded job gets 1 copy, and the lower-case "pdf" format
  // is accepted.
  cloud.push_job(Json{{"id", "j1"},
                      {"printer_system_name", "P"},
                      {"format", "pdf"},
                      {"content_url", "http://c/1"}});
  // The next poll lists "j0" under canceled; polling after "j0" still offers j1.
  cloud.cancel_job("j0");
  polled = run(api->fetch_jobs("j0", {}));
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->jobs.size(), 1u);
  EXPECT_EQ(polled->jobs[0].id, "j1");
  EXPECT_EQ(polled->jobs[0].copies, 1u);
  EXPECT_EQ(polled->canceled, std::vector<std::string>{"j0"});

  // An offer yields a release only when available is true and version, url, sha256 and signature
  // are all present. If available is false, or the release is partial, the offer decodes to an
  // empty optional rather than an error.
  const std::string release =
      R"("version":"9.0.0","url":"https://u","sha256":"ab","signature":"c2ln")";
  struct Offer {
    std::string body;
    bool has_release;
  };
  for (const auto& offer : std::vector<Offer>{
           {R"({"available":true,)" + release + "}", true},
           {R"({"available":false,)" + release + "}", false},
           {R"({"available":true})", false},
           {R"({"available":true,"version":"9.0.0"})", false},
       }) {
    SCOPED_TRACE(offer.body);
    // Replaces the cloud's update reply before each check.
    cloud.set_update_offer(Json::parse(offer.body));
    auto got = run(api->check_update({}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->has_value(), offer.has_release);
  }

  auto created = run(api->request_reprint("j1", {}));
  ASSERT_TRUE(created);
  // The cloud answers a reprint of "j1" with a new job whose id is "j1" followed by "-reprint".
  EXPECT_EQ(created->id, "j1-reprint");
}

TEST(HttpApiReplies, RequestsThatCannotBeSentAreTransportErrors) {
  // A cloud is started and destroyed only to learn a port on which nothing listens any more.
  std::uint16_t closed_port = 0;
  {
    TestCloud gone;
    closed_port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto refused = run(make_api(base)->register_station({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      (ApiClientError{"rede: error sending request for url (" + base + "/agent/register)", false}));

  // "nota url" cannot be parsed as a URL, so the request fails while being built and is never
  // sent.
  auto unparsable = run(make_api("nota url")->fetch_jobs(std::nullopt, {}));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message, "rede: builder error");

  // A token that would break the request head apart is never sent.
  TestCloud cloud;
  auto injected = run(make_api(cloud.base_url(), "tok\r\nX-Evil: 1")->fetch_jobs(std::nullopt, {}));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message, "rede: builder error");
  // The cloud logged nothing, so the token is checked before any connection is made.
  EXPECT_TRUE(cloud.requests().empty());
}

// A call that reads no reply record is done once the service answered 2xx: a body that then
// breaks off must not turn a delivered report into a failure (it would be sent twice).
TEST(HttpApiReplies, A2xxWhoseUnreadBodyBreaksOffIsASuccess) {
  TestCloud cloud;
  // The reply declares 4096 bytes but sends only the five in "{\"ok\"", so any read of the body
  // fails partway.
  const Reply broken{.status = 200, .body = "{\"ok\"", .declared_length = 4096};
  // The same cut-off reply is set for the three report calls and for register.
  cloud.script("POST", "/agent/jobs/j1/status", broken);
  cloud.script("PUT", "/agent/printers", broken);
  cloud.script("DELETE", "/agent/station", broken);
  cloud.script("POST", "/agent/register", broken);
  auto api = make_api(cloud.base_url());
  EXPECT_TRUE(run(api->report_status(domain::report::Done{"j1"}, {})));
  EXPECT_TRUE(run(api->report_printers({usb_label()}, {})));
  EXPECT_TRUE(run(api->disconnect_station({})));
  // A call that reads its reply still fails on it.
  auto registered = run(api->register_station({}));
  ASSERT_FALSE(registered);
  // Only the "rede: " prefix is pinned, leaving the exact transport wording for a cut-off body
  // open.
  EXPECT_TRUE(registered.error().message.starts_with("rede: ")) << registered.error().message;
}

// A cursor returns the jobs after the one with that id: the last id gives none, and an unknown id
// gives all jobs.
TEST(HttpApiReplies, ThePollOffersTheJobsAfterTheCursor) {
  TestCloud cloud;
  for (const char* id : {"j1", "j2", "j3"}) {
    cloud.push_job(Json{{"id", id},
                        {"printer_system_name", "P"},
                        {"format", "zpl"},
                        {"content_url", "http://c/" + std::string(id)}});
  }
  auto api = make_api(cloud.base_url());
  // Collects ids in the order served. A failed poll records a non-fatal failure and yields an
  // empty list.
  auto ids = [&](std::optional<std::string> after) {
    std::vector<std::string> out;
    auto reply = run(api->fetch_jobs(std::move(after), {}));
    EXPECT_TRUE(reply);
    if (reply) {
      for (const auto& job : reply->jobs) out.push_back(job.id);
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(std::nullopt), (Ids{"j1", "j2", "j3"}));
  EXPECT_EQ(ids("j1"), (Ids{"j2", "j3"}));
  EXPECT_EQ(ids("j3"), Ids{});
  // The cloud never listed "elsewhere", so the poll starts over from the first job instead of
  // returning nothing.
  EXPECT_EQ(ids("elsewhere"), (Ids{"j1", "j2", "j3"}));
}

// Twenty-four coroutines share one io_context and one client. Every call must succeed and the
// cloud must log exactly 24 polls, so none is merged or dropped.
TEST(HttpApiReplies, ManyCallsAtOnceOnOneClient) {
  TestCloud cloud;
  auto api = make_api(cloud.base_url());
  asio::io_context io;
  std::vector<std::future<std::expected<application::PollResponse, ApiClientError>>> calls;
  for (int i = 0; i < 24; ++i) {
    // co_spawn with use_future only queues the call; nothing runs until io.run. Each call uses a
    // different cursor.
    calls.push_back(asio::co_spawn(io, api->fetch_jobs(std::to_string(i), {}), asio::use_future));
  }
  // Returns once all 24 calls have completed, since they are the only work on this context.
  io.run();
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(cloud.requests_to("GET", "/agent/jobs").size(), 24u);
}

// ---- content download -------------------------------------------------------------------------

TEST(HttpApiDownload, CapEmptyContentStatusesAndSchemes) {
  TestCloud cloud;
  auto api = make_api(cloud.base_url());
  // A body of exactly kCap bytes, shared by the at-cap cases and as the target of the redirect.
  const std::string full(kCap, 'z');
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::size_t> bytes;  // success with this many bytes
    // Compared only when bytes is nullopt.
    PrintError error;
  };
  const PrintError none{};
  const PrintError too_large{ErrorCode::BadContent, "conteúdo acima de 32 MB"};
  // Declared cases send a Content-Length and counted cases are chunked, so the cap is enforced
  // from the header, refusing kCap + 1 with nothing sent, and by counting arriving bytes. Empty
  // content is refused either way. 429 and 502 map to Timeout and 404 to BadContent. The redirect
  // lands on the first content and returns its kCap bytes. Schemes other than http(s) fail while
  // building the request.
  const std::vector<Case> cases = {
      {"exactly the cap, declared", cloud.add_content(full), kCap, none},
      {"exactly the cap, counted", cloud.add_content(full, Reply{.chunked = true}), kCap, none},
      {"one byte more, declared and never sent",
       cloud.add_content("", Reply{.declared_length = kCap + 1}), std::nullopt, too_large},
      {"one byte more, counted", cloud.add_content(full + "z", Reply{.chunked = true}),
       std::nullopt, too_large},
      {"empty", cloud.add_content(""), std::nullopt,
       PrintError{ErrorCode::BadContent, "conteúdo vazio"}},
      {"empty chunked", cloud.add_content("", Reply{.chunked = true}), std::nullopt,
       PrintError{ErrorCode::BadContent, "conteúdo vazio"}},
      {"429", cloud.add_content("x", Reply{.status = 429}), std::nullopt,
       PrintError{ErrorCode::Timeout, "download respondeu 429 Too Many Requests"}},
      {"502", cloud.add_content("x", Reply{.status = 502}), std::nullopt,
       PrintError{ErrorCode::Timeout, "download respondeu 502 Bad Gateway"}},
      {"404", cloud.add_content("x", Reply{.status = 404}), std::nullopt,
       PrintError{ErrorCode::BadContent, "download respondeu 404 Not Found"}},
      {"a redirect is followed",
       cloud.add_content("", Reply{.status = 302, .location = "/content/1"}), kCap, none},
      {"ftp is not fetched", "ftp://127.0.0.1/x", std::nullopt,
       PrintError{ErrorCode::BadContent, "baixar conteúdo: builder error"}},
      {"file is not fetched", "file:///etc/passwd", std::nullopt,
       PrintError{ErrorCode::BadContent, "baixar conteúdo: builder error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(api->download(c.url, {}));
    if (c.bytes) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->size(), *c.bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // No Authorization header goes with content.
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST(HttpApiDownload, UnderAnHttpsAddressOnlyHttpsContentIsFetched) {
  TestCloud cloud;
  const std::string url = cloud.add_content("abc");
  // Nothing needs to listen at port 9: both refusals happen before any connection.
  auto secure = make_api("https://127.0.0.1:9");
  auto refused = run(secure->download(url, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (PrintError{ErrorCode::BadContent, "content_url precisa ser https"}));
  auto upper = run(secure->download("HTTPS://127.0.0.1:9/x", {}));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "content_url precisa ser https");
  // The cloud logged nothing, so the scheme check comes before any request is sent.
  EXPECT_TRUE(cloud.requests().empty());

  // With a plain http base the http content URL is fetched. The base address itself is never
  // contacted, only the content URL.
  auto plain = run(make_api("http://127.0.0.1:9")->download(url, {}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "abc");
}

TEST(HttpApiDownload, TimeLimitsGiveRetryableErrorsWithoutTheUrl) {
  TestCloud cloud;
  // The last argument sets the download limit to 2 seconds instead of the build's test limit.
  auto api = make_api(cloud.base_url(), "t", test_settings(), std::chrono::seconds(2));
  const std::string stalled = cloud.add_content("x", Reply{.stall = true});
  // The stalled reply never sends its head, so the limit runs out while waiting. It is reported as
  // a sending error with the URL replaced by "[url]".
  auto head = run(api->download(stalled, {}));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), (PrintError{ErrorCode::Timeout,
                                      "baixar conteúdo: error sending request for url ([url])"}));

  // 4096 one-byte chunks at 50 ms each would take about 204.8 seconds, far past 2 s, so the limit
  // trips while reading the body.
  const std::string slow = cloud.add_content(
      std::string(4096, 'x'),
      Reply{.chunked = true, .chunk_size = 1, .chunk_delay = std::chrono::milliseconds(50)});
  auto body = run(api->download(slow, {}));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(),
            (PrintError{ErrorCode::Timeout, "ler conteúdo: request or response body error"}));

  std::uint16_t closed_port = 0;
  {
    TestCloud gone;
    closed_port = gone.port();
  }
  // On a download a refused connection also gets the Timeout code, and its message hides the URL.
  // An API call's message instead names the full URL.
  auto refused = run(api->download("http://127.0.0.1:" + std::to_string(closed_port) + "/c", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Timeout);
  EXPECT_EQ(refused.error().message, "baixar conteúdo: error sending request for url ([url])");
}

// ---- cancellation -----------------------------------------------------------------------------

TEST(HttpApiCancel, CancellingTheTokenAbandonsARequestInFlight) {
  TestCloud cloud;
  // Scripted without a count: the stalled reply holds until clear_scripts.
  cloud.script("GET", "/agent/jobs", Reply{.stall = true});
  auto api = make_api(cloud.base_url());
  runtime::CancelToken token;
  asio::io_context io;
  auto call = asio::co_spawn(io, api->fetch_jobs(std::nullopt, token), asio::use_future);
  // Cancels only after the cloud has logged the poll, so the token hits a request in flight rather
  // than one not yet sent.
  std::thread canceller([&] {
    cloud.wait_until([&] { return !cloud.requests_to("GET", "/agent/jobs").empty(); });
    token.cancel();
  });
  io.run();  // returns once the abandoned call completed
  canceller.join();
  auto result = call.get();
  ASSERT_FALSE(result);
  // A cancelled call is an error, but never counted as unauthorized.
  EXPECT_FALSE(result.error().unauthorized);

  // The client goes on serving other calls; a token cancelled beforehand sends nothing.
  cloud.clear_scripts();
  EXPECT_TRUE(run(api->fetch_jobs(std::nullopt, {})));
  const std::size_t sent = cloud.requests().size();
  runtime::CancelToken already;
  already.cancel();
  // The download fails at once, and the unchanged count below shows that nothing was sent.
  EXPECT_FALSE(run(api->download(cloud.add_content("x"), already)));
  EXPECT_EQ(cloud.requests().size(), sent);
}

// The run loop shuts the shared client down before its runtime goes: a request still waiting
// completes as abandoned on its own executor, and later requests fail without being sent.
TEST(HttpApiCancel, ShuttingTheClientDownEndsWhatIsInFlightAndRefusesMore) {
  TestCloud cloud;
  cloud.script("GET", "/agent/jobs", Reply{.stall = true});
  // The client is created on its own and handed to http_api_new, so shutdown is called on the
  // client itself rather than through the api.
  auto client = HttpClient::create(test_settings());
  ASSERT_TRUE(client.has_value());
  domain::Config config;
  config.api_url = cloud.base_url();
  config.station_token = "ovstn_test_token";
  auto api = http_api_new(config, *client, std::string(build::kVersion));
  asio::io_context io;
  auto call = asio::co_spawn(io, api->fetch_jobs(std::nullopt, {}), asio::use_future);
  std::thread closer([&] {
    cloud.wait_until([&] { return !cloud.requests_to("GET", "/agent/jobs").empty(); });
    (*client)->shutdown();
  });
  io.run();  // returns once the stalled call completed
  closer.join();
  EXPECT_FALSE(call.get().has_value());

  const std::size_t sent = cloud.requests().size();
  // After shutdown, register fails and the cloud logs nothing new.
  EXPECT_FALSE(run(api->register_station({})).has_value());
  EXPECT_EQ(cloud.requests().size(), sent);
  (*client)->shutdown();  // again: nothing left to do
}

// Shutting the client down (before the runtime goes) ends what is in flight there and then, and
// nothing reaches the service afterwards.
TEST(HttpApiCancel, ShutdownEndsRequestsInFlightAndRefusesLaterOnes) {
  TestCloud cloud;
  cloud.script("GET", "/agent/jobs", Reply{.stall = true});
  auto api = make_api(cloud.base_url());
  // Held through unique_ptr so that the context can be destroyed partway through the test, showing
  // the engine keeps no use of it.
  auto io = std::make_unique<asio::io_context>();
  auto call = asio::co_spawn(*io, api->fetch_jobs(std::nullopt, {}), asio::use_future);
  std::thread stopper([&] {
    cloud.wait_until([&] { return !cloud.requests_to("GET", "/agent/jobs").empty(); });
    // Ends the stalled poll from another thread while io runs.
    api->shutdown();
  });
  io->run();  // returns once the call completed: no work is left behind
  stopper.join();
  auto result = call.get();
  ASSERT_FALSE(result);
  // The abandoned poll reports as a sending error.
  EXPECT_TRUE(result.error().message.starts_with("rede: error sending request"));
  io.reset();  // the runtime goes; the engine must not reach it any more

  api->shutdown();  // idempotent
  const std::size_t sent = cloud.requests().size();
  // After shutdown a report fails without reaching the cloud.
  EXPECT_FALSE(run(api->report_status(domain::report::Done{"j1"}, {})));
  EXPECT_EQ(cloud.requests().size(), sent);
}

// A caller's runtime may go the moment its request completed, and the next one is often built
// in the same place (a command's block_on, a test's run); the client may go with it or outlive
// it. The engine must be done with the first io_context before the caller resumes: a late
// release of its work count lands on the next one and stops it under a waiting request.
TEST(HttpApiCancel, TheEngineIsDoneWithARuntimeOnceItsRequestCompleted) {
  TestCloud cloud;
  auto shared = make_api(cloud.base_url());
  // The first pass shares one api across all runtimes; the second builds a fresh api, with its own
  // client, each cycle.
  for (const bool own_client : {false, true}) {
    SCOPED_TRACE(own_client ? "a client per runtime" : "one client for all");
    std::optional<asio::io_context> io;
    // Each cycle builds a new io_context in the same optional storage, so a stray work release
    // from the previous context would land on this one.
    for (int cycle = 0; cycle < 200; ++cycle) {
      io.emplace();
      // Held like the runtime's own: only a stray release can bring the work count to zero.
      auto work = asio::make_work_guard(*io);
      auto api = own_client ? make_api(cloud.base_url()) : shared;
      auto call = asio::co_spawn(*io, api->fetch_jobs(std::nullopt, {}), asio::use_future);
      // Runs one handler at a time. run_one returning 0 means the context stopped while the call
      // was still pending.
      while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ASSERT_NE(io->run_one(), 0U)
            << "the runtime stopped under a waiting request, cycle " << cycle;
      }
      // Drops this cycle's handle; in the shared pass `shared` keeps the client alive.
      api.reset();
      // Runs whatever is ready without blocking, after which the context must still not be
      // stopped.
      io->poll();
      ASSERT_FALSE(io->stopped()) << "cycle " << cycle;
      ASSERT_TRUE(call.get()) << "cycle " << cycle;
      // Releasing the guard lets run return once the call's leftover handlers finish.
      work.reset();
      io->run();  // what the call left (its token watch) ends: nothing stays parked
      io.reset();
    }
  }
}

// ---- TLS ----------------------------------------------------------------------------------------

TEST(HttpApiTls, OnlyTheGivenRootsAreTrusted) {
  // The cloud serves TLS with the test PKI, and the first client trusts only its CA.
  const auto pki = ovra::testing::make_test_pki();
  TestCloud cloud({.tls = pki});
  auto trusted = run(make_api(cloud.base_url(), "ovstn_test_token", test_settings(pki.ca_pem))
                         ->register_station({}));
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->ws_url, cloud.ws_url());

  const auto other = ovra::testing::make_test_pki("another CA");
  // The compiled public roots, another CA and an empty string all fail the handshake with a
  // sending error naming the URL.
  for (const std::string& roots :
       {std::string(compiled_trust_pem()), other.ca_pem, std::string()}) {
    auto refused = run(
        make_api(cloud.base_url(), "ovstn_test_token", test_settings(roots))->register_station({}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "rede: error sending request for url (" + cloud.base_url() + "/agent/register)");
  }
  // Only the trusted attempt reached the cloud; failed handshakes log no request.
  EXPECT_TRUE(cloud.requests_to("POST", "/agent/register").size() == 1);
}

TEST(HttpApiTls, NoRedirectLeadsFromHttpsToHttp) {
  const auto pki = ovra::testing::make_test_pki();
  TestCloud plain;
  TestCloud secure({.tls = pki});
  const std::string target = plain.add_content("abc");
  // The https content redirects with a 302 to a plain http URL. Following is refused, the message
  // hides the URL, and the plain cloud sees nothing.
  const std::string url = secure.add_content("", Reply{.status = 302, .location = target});
  auto api = make_api(secure.base_url(), "ovstn_test_token", test_settings(pki.ca_pem));
  auto result = run(api->download(url, {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (PrintError{ErrorCode::BadContent,
                        "baixar conteúdo: error following redirect for url ([url])"}));
  EXPECT_TRUE(plain.requests().empty());

  // The API calls as well: the register body carries the token.
  secure.script("POST", "/agent/register",
                Reply{.status = 307, .location = plain.base_url() + "/agent/register"});
  // A 307 would resend the register body, token included, to plain http. It is refused, and the
  // API message names the https URL.
  auto registered = run(api->register_station({}));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message,
            "rede: error following redirect for url (" + secure.base_url() + "/agent/register)");
  EXPECT_TRUE(plain.requests().empty());
}

// ---- proxies ------------------------------------------------------------------------------------

TEST(HttpProxy, ResolvedFromTheStandardVariables) {
  using Env = std::map<std::string, std::string>;
  // scheme is the target's scheme, and expected is the proxy URL followed by the no-proxy list.
  struct Case {
    std::string name;
    Env env;
    std::string scheme;
    ProxyChoice expected;
  };
  // The scheme's upper-case variable wins over the lower-case one, then ALL_PROXY or all_proxy
  // apply, and an empty value counts as unset. Under CGI, marked by REQUEST_METHOD, request
  // headers become HTTP_* variables, so upper-case HTTP_PROXY is ignored while http_proxy and
  // HTTPS_PROXY still count. NO_PROXY wins over no_proxy and is returned even when no proxy is
  // chosen.
  const std::vector<Case> cases = {
      {"nothing set", {}, "https", {}},
      {"upper-case http", {{"HTTP_PROXY", "http://p:1"}}, "http", {"http://p:1", ""}},
      {"http proxy not for https", {{"HTTP_PROXY", "http://p:1"}}, "https", {}},
      {"upper before lower",
       {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}},
       "http",
       {"http://u:1", ""}},
      {"lower alone", {{"https_proxy", "http://l:2"}}, "https", {"http://l:2", ""}},
      {"CGI ignores upper-case HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}},
       "http",
       {}},
      {"CGI keeps lower-case http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://l:1"}},
       "http",
       {"http://l:1", ""}},
      {"CGI keeps HTTPS_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://s:1"}},
       "https",
       {"http://s:1", ""}},
      {"ALL_PROXY as fallback", {{"ALL_PROXY", "socks5://a:1"}}, "https", {"socks5://a:1", ""}},
      {"scheme proxy before ALL_PROXY",
       {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https",
       {"http://s:1", ""}},
      {"lower all_proxy", {{"all_proxy", "http://a:1"}}, "http", {"http://a:1", ""}},
      {"empty counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:1"}},
       "https",
       {"http://l:1", ""}},
      {"NO_PROXY then no_proxy",
       {{"no_proxy", "b"}, {"NO_PROXY", "a,.x"}, {"ALL_PROXY", "http://a:1"}},
       "http",
       {"http://a:1", "a,.x"}},
      {"no_proxy alone", {{"no_proxy", "*"}}, "http", {"", "*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = c.env;
    EXPECT_EQ(resolve_proxy(c.scheme,
                            [&](std::string_view name) -> std::optional<std::string> {
                              auto it = env.find(std::string(name));
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                            }),
              c.expected);
  }
}

TEST(HttpProxy, RequestsGoThroughTheProxyOfTheirScheme) {
  TestCloud proxy;
  HttpSettings settings = test_settings();
  const std::string proxy_url = proxy.base_url();
  // Only HTTP_PROXY is set, to the address of the second cloud.
  settings.env = [proxy_url](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return proxy_url;
    return std::nullopt;
  };
  // Nothing listens at the target itself: only the proxy can answer.
  auto api = make_api("http://127.0.0.2:9", "ovstn_test_token", settings);
  auto result = run(api->fetch_jobs(std::nullopt, {}));
  ASSERT_FALSE(result);
  // The proxy is a TestCloud with no route for an absolute target, so it answers 404; only the
  // first 26 characters are compared.
  EXPECT_EQ(result.error().message.substr(0, 26), "API respondeu 404 Not Foun");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request line carries the absolute URL, the form a forward proxy receives.
  EXPECT_EQ(requests[0].target, "http://127.0.0.2:9/agent/jobs");
  // The bearer goes to the proxy along with the request.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ovstn_test_token");
}

TEST(HttpTrust, TheCompiledRootsArePemCertificates) {
  const std::string_view pem = compiled_trust_pem();
  std::size_t count = 0;
  // Counts PEM certificate headers, restarting each search one character past the previous match.
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 50u);
}

// Codes are padded to three digits, as in "099". Codes without a reason phrase get "<unknown
// status code>".
TEST(HttpTexts, StatusLines) {
  EXPECT_EQ(status_line(200), "200 OK");
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(status_line(99), "099 <unknown status code>");
}

}  // namespace
}  // namespace ovra::infrastructure
