/*
 * Checks station pairing against an in-process test cloud. PairStation's begin_pairing posts to
 * the start endpoint and returns a code; wait_for_approval then polls until the station is
 * approved, expired, refused or cancelled, or a local deadline passes. On approval,
 * FilePairingStore writes the token to the vault and the address and name to config.toml. Waits
 * run on a manual clock stepped by run_stepping, so the time a wait took is checked exactly, and
 * blocking work goes to the pool the fixture installs. Cases cover the wire format, secrets in
 * logs, retries, error mapping, cancellation, and the order and locking of the store's writes.
 */
#include "ovra/infrastructure/pairing/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lock_waiters.hpp"
#include "ovra/application/use_cases/pair.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"
#include "ovra/runtime/testing/run_stepping.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "run_awaitable.hpp"
#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using application::PairedStation;
using application::PairStation;
using domain::PairingError;
using ovra::testing::PairingScript;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace pe = domain::pairing_error;

using testing::run;

// The HTTP settings are the build version, the compiled-in trust PEM, a lookup callback that
// returns no value for any name, and a 20 s duration.
HttpSettings pairing_settings() {
  return agent_http_settings(
      build::kVersion, std::string(compiled_trust_pem()),
      [](std::string_view) { return std::optional<std::string>(); }, std::chrono::seconds(20));
}

// The poll interval used by pair() and most expected wait times.
constexpr auto kInterval = std::chrono::seconds(2);

// A pairing against the test cloud, stored in a temp data folder with a temp vault key. Its
// waits run on a manual clock.
struct PairingFixture : ::testing::Test {
  // The constructor body runs after every member is built, so lanes exists when its io_context and
  // pool are handed to the runtime.
  PairingFixture() { runtime::set_blocking_pool(lanes.io, lanes.pool); }

  TestCloud cloud;
  TempDir dir;
  fs::path config = dir / "config.toml";
  fs::path data = dir / "data";
  // The vault key lives in its own subfolder, apart from the data folder where the token goes.
  TokenVault vault{dir / "key" / "vault.key"};
  runtime::testing::IoWithPool lanes;
  // Timers on this clock fire only when it is stepped or advanced, so no test waits in real time.
  std::shared_ptr<runtime::testing::ManualClock> clock =
      std::make_shared<runtime::testing::ManualClock>(lanes.io);
  // How long the last wait() took on the clock.
  std::chrono::steady_clock::duration waited{};

  // unit scales the local deadline, which is (max(expires_in, 1) + 5) units after the wait begins.
  PairStation pairing(std::string api_url,
                      std::chrono::steady_clock::duration unit = std::chrono::seconds(1)) {
    auto client = pairing_http_new(api_url, pairing_settings(), std::string(build::kVersion));
    EXPECT_TRUE(client);
    return PairStation(*client, std::make_shared<FilePairingStore>(config, data, vault),
                       std::move(api_url), clock, unit);
  }

  // The wait for approval, the clock stepped to each of its polls and to its deadline.
  std::expected<PairedStation, PairingError> wait(PairStation& p, const domain::PairStart& started,
                                                  std::chrono::steady_clock::duration interval,
                                                  runtime::CancelToken cancel = {}) {
    const auto from = clock->steady_now();
    auto result = runtime::testing::run_stepping(
        lanes.io, *clock, p.wait_for_approval(started, interval, std::move(cancel)));
    waited = clock->steady_now() - from;
    return result;
  }

  std::expected<PairedStation, PairingError> pair(PairStation& p,
                                                  runtime::CancelToken cancel = {}) {
    // Both begin_pairing and the wait go through the same PairStation, and a start failure is
    // passed on as the wait's error.
    auto started = run(p.begin_pairing("Balcão"));
    EXPECT_TRUE(started);
    if (!started) return std::unexpected(started.error());
    return wait(p, *started, kInterval, std::move(cancel));
  }

  // Runs the fixture's io_context until `done` holds; the limit only turns a hang into a failure.
  template <class F>
  void run_until(F done) {
    // The wall-clock limit only turns a hang into a failure; the clock under test is not moved
    // here.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "still waiting after 20 s";
      // restart clears the stopped state a previous run left when it ran out of work, so
      // run_one_for can process handlers again.
      lanes.io.restart();
      lanes.io.run_one_for(std::chrono::milliseconds(20));
    }
  }

  // The cloud keeps every request, so this count grows across cases in one test.
  std::size_t polls() const { return cloud.requests_to("POST", "/agent/pair/poll").size(); }
};

TEST_F(PairingFixture, CodeShownThenApprovedAndStoredWithoutTheTokenInTheLogs) {
  log::testing::CaptureLogs logs;
  // Two pending replies, then approval, give three polls.
  cloud.set_pairing(PairingScript{.pending_polls = 2});
  // The config holds a comment, a token line ending in CRLF, an indented old-token line and
  // settings that must survive the pairing.
  write_file(config,
             "# minha estação\nstation_token = \"velho\"\r\n  station_token_old = \"x\"\n"
             "station_name = \"Antiga\"\npoll_interval_secs = 20\n");
  // The trailing slashes must be dropped from request paths yet kept in the stored address.
  PairStation p = pairing(cloud.base_url() + "//");

  auto started = run(p.begin_pairing("Balcão"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->code, "ABCD-1234");
  EXPECT_EQ(started->verify_url, "https://painel.example/parear");
  EXPECT_EQ(started->expires_in, 600u);
  auto paired = wait(p, *started, kInterval);
  ASSERT_TRUE(paired) << domain::pairing_error_message(paired.error());
  EXPECT_EQ(*paired, (PairedStation{"st_paired", "Balcão", data / "station.token", config}));
  EXPECT_EQ(polls(), 3u);
  EXPECT_EQ(waited, 2 * kInterval);  // one interval after each pending reply

  // Wire: no authorization, the user agent, keys in byte order, the address without slashes.
  const auto start = cloud.requests_to("POST", "/agent/pair/start");
  ASSERT_EQ(start.size(), 1u);
  // Keys in byte order: agent_version, os, station_name.
  EXPECT_EQ(start[0].body, "{\"agent_version\":\"" + std::string(build::kVersion) +
                               "\",\"os\":\"linux\",\"station_name\":\"Balcão\"}");
  EXPECT_EQ(start[0].header("Content-Type"), "application/json");
  EXPECT_EQ(start[0].header("User-Agent"), "ovra-agent/" + std::string(build::kVersion));
  EXPECT_EQ(start[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(cloud.requests_to("POST", "/agent/pair/poll")[0].body,
            R"({"device_secret":"device-secret-xyz","pair_id":"pair_1"})");

  // The vault holds the token; config.toml the address as given (slashes kept) and the name.
  EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_paired_token");
  const std::string text = read_file(config);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("velho")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("station_token_old")));
  // No token line survives, and neither does the CR that ended one.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\r")));
  EXPECT_THAT(text, ::testing::HasSubstr(cloud.base_url() + "//"));
  EXPECT_THAT(text, ::testing::HasSubstr("Balcão"));
  auto reread = read_config_file(config);
  ASSERT_TRUE(reread);
  // Settings outside pairing, like poll_interval_secs, come through the rewrite unchanged.
  EXPECT_EQ(reread->poll_interval_secs, 20u);
  EXPECT_EQ(reread->station_name, "Balcão");

  // Neither the station token nor the device secret may appear in any captured message or field
  // value.
  for (const auto& e : logs.events()) {
    EXPECT_THAT(e.message, ::testing::Not(::testing::HasSubstr("ovstn_paired_token")));
    EXPECT_THAT(e.message, ::testing::Not(::testing::HasSubstr("device-secret-xyz")));
    for (const auto& [name, value] : e.fields) {
      EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("ovstn_paired_token")));
      EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("device-secret-xyz")));
    }
  }
}

// Polls every 2 s; the local deadline is (max(expires_in, 1) + 5) units after the wait began.
TEST_F(PairingFixture, EndsWithoutTouchingAnything) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    PairingScript script;
    std::optional<Reply> poll_reply;  // every poll answered so
    std::chrono::steady_clock::duration unit;
    PairingError error;
    std::optional<std::size_t> polls;  // exactly, when known
    std::chrono::steady_clock::duration waited;
  };
  // Worked numbers with a 2 s interval: with expires_in 0 the deadline is (1 + 5) × 1 s = 6 s, so
  // polls at 0, 2 and 4 s are followed by the deadline at 6 s. With expires_in 1 and 1.5 s units
  // it is 6 × 1.5 = 9 s, so there are polls at 0, 2, 4, 6 and 8 s. A 500 or 404 ends after one
  // poll with no wait.
  const std::vector<Case> cases = {
      {"the service says expired",
       {.pending_polls = 1, .end = PairingScript::End::Expire},
       std::nullopt,
       seconds(1),
       pe::Expired{},
       2,
       seconds(2)},
      {"the local deadline passes",
       {.expires_in = 0, .end = PairingScript::End::StayPending},
       std::nullopt,
       seconds(1),
       pe::Expired{},
       3,
       seconds(6)},
      {"the deadline in longer units",
       {.expires_in = 1, .end = PairingScript::End::StayPending},
       std::nullopt,
       std::chrono::milliseconds(1500),
       pe::Expired{},
       5,
       seconds(9)},
      {"a 500 ends at once",
       {},
       Reply{.status = 500, .body = "erro"},
       seconds(1),
       pe::Status{500, "erro"},
       1,
       seconds(0)},
      {"a 404 ends at once",
       {},
       Reply{.status = 404},
       seconds(1),
       pe::Status{404, ""},
       1,
       seconds(0)},
      // The client may try a dropped reused connection again on its own: not counted exactly.
      {"connections that fail are tried until the deadline",
       {.expires_in = 0},
       Reply{.drop = true},
       seconds(1),
       pe::Expired{},
       std::nullopt,
       seconds(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts from the previous case are cleared so its replies cannot answer this one.
    cloud.clear_scripts();
    cloud.set_pairing(c.script);
    if (c.poll_reply) cloud.script("POST", "/agent/pair/poll", *c.poll_reply);
    // polls() is cumulative, so each case compares against a baseline taken before it runs.
    const std::size_t before = polls();
    PairStation p = pairing(cloud.base_url(), c.unit);
    auto result = pair(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(waited, c.waited);
    if (c.polls) {
      EXPECT_EQ(polls() - before, *c.polls);
    } else {
      EXPECT_GE(polls() - before, 3u);
    }
  }
  // No failing case wrote config.toml or the data folder.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(PairingFixture, BadRepliesAndBrokenConnectionsAreRetried) {
  log::testing::CaptureLogs logs;
  cloud.set_pairing(PairingScript{});
  // Each scripted reply is used once, in order: a dropped connection, an unknown status, then a
  // body that is not JSON. The fourth poll gets the approval from set_pairing, so four polls in
  // all.
  cloud.script("POST", "/agent/pair/poll", Reply{.drop = true}, 1);
  cloud.script("POST", "/agent/pair/poll", Reply{.body = R"({"status":"aprovado"})"}, 1);
  cloud.script("POST", "/agent/pair/poll", Reply{.body = "<html>"}, 1);
  PairStation p = pairing(cloud.base_url());
  auto paired = pair(p);
  ASSERT_TRUE(paired) << domain::pairing_error_message(paired.error());
  EXPECT_EQ(polls(), 4u);
  std::size_t retries = 0;
  for (const auto& e : logs.events()) {
    // Retries are told apart from other events by their exact message, which must be logged at
    // debug under the use case's target.
    if (e.message != "consulta de pareamento falhou; tentando de novo") continue;
    ++retries;
    EXPECT_EQ(e.level, log::Level::debug);
    EXPECT_EQ(e.target, "ovra_application::use_cases::pair");
  }
  // The dropped connection may be retried by the client itself when it was a reused one.
  EXPECT_GE(retries, 2u);
}

TEST_F(PairingFixture, StartFailuresAreReturnedUnchanged) {
  PairStation p = pairing(cloud.base_url());
  // This reply lacks verify_url and is refused as a decoding failure.
  cloud.script(
      "POST", "/agent/pair/start",
      Reply{
          .body =
              R"({"pair_id":"p","code":"c","device_secret":"d","expires_at":"x","expires_in":5})"},
      1);
  auto missing = run(p.begin_pairing("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PairingError(pe::Transport{"error decoding response body"}));
  // A negative expires_in is refused the same way.
  cloud.script(
      "POST", "/agent/pair/start",
      Reply{
          .body =
              R"({"pair_id":"p","code":"c","device_secret":"d","expires_at":"x","expires_in":-5,"verify_url":"u"})"},
      1);
  auto negative = run(p.begin_pairing("x"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(domain::pairing_error_message(negative.error()), "rede: error decoding response body");
  // A 503 becomes a Status error carrying its body, and each scripted reply answers one start.
  cloud.script("POST", "/agent/pair/start", Reply{.status = 503, .body = "manutenção"}, 1);
  auto refused = run(p.begin_pairing("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(domain::pairing_error_message(refused.error()), "servidor respondeu 503: manutenção");
  EXPECT_EQ(cloud.requests_to("POST", "/agent/pair/start").size(), 3u);
}

TEST_F(PairingFixture, CancelBetweenPollsEndsTheWait) {
  cloud.set_pairing(PairingScript{.end = PairingScript::End::StayPending});
  PairStation p = pairing(cloud.base_url());
  auto started = run(p.begin_pairing("Balcão"));
  ASSERT_TRUE(started);
  runtime::CancelToken cancel;
  auto waiting = asio::co_spawn(
      lanes.io, p.wait_for_approval(*started, std::chrono::hours(1), cancel), asio::use_future);
  run_until([&] { return clock->waiting() > 0; });  // asleep after the first poll
  const auto asleep_at = clock->steady_now();
  cancel.cancel();
  run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PairingError(pe::Canceled{}));
  EXPECT_EQ(polls(), 1u);
  // The clock never moved, so the cancellation woke the sleep itself rather than a timer.
  EXPECT_EQ(clock->steady_now(), asleep_at);

  // A token cancelled before the wait still lets the first poll pair the station.
  cloud.set_pairing(PairingScript{});
  runtime::CancelToken already;
  already.cancel();
  // This is the same pairing as above, which the cloud now approves on the first poll.
  auto paired = wait(p, *started, kInterval, already);
  EXPECT_TRUE(paired);
}

TEST_F(PairingFixture, AnApprovalArrivingAfterTheDeadlinePairs) {
  // With expires_in 0 and 1 s units, the deadline is 6 s after the wait begins.
  cloud.set_pairing(PairingScript{.expires_in = 0});  // the deadline is 6 s away
  cloud.script(
      "POST", "/agent/pair/poll",
      Reply{
          .body =
              R"({"status":"approved","station_id":"s","station_token":"ovstn_late","station_name":"Tarde"})"},
      1);
  PairStation p = pairing(cloud.base_url());
  auto started = run(p.begin_pairing("Balcão"));
  ASSERT_TRUE(started);
  auto waiting =
      asio::co_spawn(lanes.io, p.wait_for_approval(*started, kInterval, {}), asio::use_future);
  // poll runs ready handlers without blocking, which is enough to send the first poll request.
  lanes.io.poll();  // the first poll goes out; its reply comes back to the io_context
  ASSERT_TRUE(cloud.wait_until([&] { return polls() >= 1; }));
  // The wait sees the reply only once the clock has gone far past its deadline.
  clock->advance(std::chrono::hours(1));
  run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto paired = waiting.get();
  ASSERT_TRUE(paired) << domain::pairing_error_message(paired.error());
  EXPECT_EQ(paired->station_name, "Tarde");
  EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_late");
}

TEST_F(PairingFixture, StoreOrderVaultFirstThenConfig) {
  const std::string original = "station_token = \"velho\"\nstation_name = \"Antiga\"\n";
  // The vault cannot be written: config.toml stays as it was.
  {
    write_file(config, original);
    // "blocker" is a file, so no data folder can be made under it and the vault write fails first,
    // before config.toml is touched.
    write_file(dir / "blocker", "x");
    FilePairingStore store(config, dir / "blocker" / "data", vault);
    auto saved = store.save("http://127.0.0.1:1", "Nova", "ovstn_new");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(std::holds_alternative<pe::Save>(saved.error()));
    EXPECT_THAT(domain::pairing_error_message(saved.error()),
                ::testing::StartsWith("falha ao gravar: "));
    EXPECT_EQ(read_file(config), original);
  }
  // The configuration refuses the name: the token is stored, the old token lines are gone.
  {
    FilePairingStore store(config, data, vault);
    // A name of spaces is refused after the vault already holds the new token, and config.toml has
    // lost its token line.
    auto saved = store.save("http://127.0.0.1:1", "   ", "ovstn_new");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              PairingError(pe::Save{"station_name precisa ter entre 1 e 120 caracteres"}));
    EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_new");
    EXPECT_EQ(read_file(config), "station_name = \"Antiga\"\n");
  }
  // An address the configuration refuses (its scheme in capitals): the same.
  {
    FilePairingStore store(config, data, vault);
    // An address whose scheme is in capitals is refused by the configuration, again after the
    // vault holds the token.
    auto saved = store.save("HTTP://127.0.0.1:1", "Nova", "ovstn_newer");
    ASSERT_FALSE(saved);
    EXPECT_THAT(domain::pairing_error_message(saved.error()),
                ::testing::HasSubstr("api_url inválida"));
    EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_newer");
  }
  // No config.toml: it is made; a file without token lines is not rewritten before the save.
  {
    // Without config.toml, the save creates it with the address and name.
    fs::remove(config);
    FilePairingStore store(config, data, vault);
    auto saved = store.save("http://127.0.0.1:1", "Nova", "ovstn_x");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (application::SavedPairing{data / "station.token", config}));
    auto loaded = read_config_file(config);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->api_url, "http://127.0.0.1:1");
    EXPECT_EQ(loaded->station_name, "Nova");
  }
  // config.toml that is not UTF-8 fails after the vault.
  {
    // A config.toml that is not UTF-8 fails the save only after the token is in the vault.
    write_file(config, "station_name = \"\xff\"\n");
    FilePairingStore store(config, data, vault);
    auto saved = store.save("http://127.0.0.1:1", "Nova", "ovstn_y");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), PairingError(pe::Save{"stream did not contain valid UTF-8"}));
    EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_y");
  }
}

// A config.set holds the save lock: pair must neither drop the token lines under it (that write
// would undo the config.set when it lands) nor wait for it without end.
TEST_F(PairingFixture, StoreWaitsForTheConfigurationLockAndGivesUp) {
  const std::string original = "station_token = \"velho\"\nstation_name = \"Antiga\"\n";
  write_file(config, original);
  // HeldFlock keeps the configuration's lock file locked, as a running config.set would.
  testing::HeldFlock held(config_lock_path(config));
  ConfigSaveOptions no_wait;
  // An empty lock_wait makes the store give up at once instead of waiting for the lock.
  no_wait.lock_wait = {};
  FilePairingStore store(config, data, vault, no_wait);
  auto saved = store.save("http://127.0.0.1:1", "Nova", "ovstn_new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), PairingError(pe::Save{"falha ao gravar " + config.string() +
                                                 ": outra gravação da configuração não "
                                                 "terminou a tempo"}));
  // The config is untouched while the lock is held, yet the token already reached the vault.
  EXPECT_EQ(read_file(config), original);
  EXPECT_EQ(vault.load_station_token(data).value(), "ovstn_new");

  // Once the lock is released, the same save succeeds and leaves station_token empty in the
  // config.
  held.release();
  ASSERT_TRUE(store.save("http://127.0.0.1:1", "Nova", "ovstn_new"));
  EXPECT_EQ(read_config_file(config).value().station_token, "");
}

}  // namespace
}  // namespace ovra::infrastructure
