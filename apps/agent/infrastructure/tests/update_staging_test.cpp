/*
 * Tests staging of signed agent releases. stage_agent_update checks the signature, platform and
 * URL of a release against the UpdateSource's API and public key, downloads it under a size cap,
 * checks its sha256 and writes it under data/updates with mode 0700. A copy whose hash already
 * matches is reused without any request. TestCloud serves content and records requests, and the
 * shared signer makes releases that the source's key accepts. Other tests check that file and
 * program work runs on the blocking pool, and that a refused release leaves no staged file.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>
#include <memory>

#include "fake_command_runner.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/update/app_update.hpp"
#include "ovra/infrastructure/update/staging.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "release_signer.hpp"
#include "run_awaitable.hpp"
#include "test_support.hpp"
#include "update_peers.hpp"

namespace ovra::infrastructure {
namespace {

namespace asio = boost::asio;
using domain::UpdateError;
namespace update_error = domain::update_error;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using testing::read_file;
using testing::ReleaseSigner;
using testing::TempDir;
using testing::write_file;
// One signer for all tests, so every source built here trusts the same key.
const auto& signer = testing::shared_signer;
const auto& api_for = testing::loopback_api;

const std::string kPlatform(build::kPlatform);
const std::string kProgram = "#!/bin/sh\necho new agent\n";

using testing::run;

// source() points the API at the cloud unless given another base, such as port 1 where nothing
// listens. stage() runs the staging coroutine to completion with a fresh CancelToken, and staged()
// is the path expected for version 0.4.0.
class Staging : public ::testing::Test {
 protected:
  UpdateSource source(std::string base = {}) {
    return UpdateSource{api_for(base.empty() ? cloud_.base_url() : base), dir_ / "data",
                        signer().public_key()};
  }
  std::expected<std::filesystem::path, UpdateError> stage(const domain::Release& release,
                                                          std::string base = {}) {
    return run(stage_agent_update(source(std::move(base)), release, runtime::CancelToken{}));
  }
  std::filesystem::path staged() const { return dir_ / "data" / "updates" / "ovra-agent-0.4.0"; }
  std::size_t downloads() const { return testing::content_downloads(cloud_); }

  TempDir dir_;
  TestCloud cloud_;
};

// The first stage makes exactly one request, carrying the bearer token.
TEST_F(Staging, AVerifiedReleaseIsWrittenAsAPrivateProgram) {
  const auto release = signer().release("0.4.0", kPlatform, kProgram, cloud_.add_content(kProgram));
  const auto staged_at = stage(release);
  ASSERT_TRUE(staged_at.has_value()) << domain::update_error_message(staged_at.error());
  EXPECT_EQ(*staged_at, staged());
  EXPECT_EQ(read_file(staged()), kProgram);
  EXPECT_EQ(testing::mode_of(staged()), 0700u);
  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ovstn_test_token");

  // Staged again: the file is reused without asking anyone, also with the service gone.
  auto offline = release;
  // The URL and API now point at port 1, where nothing answers. Staging still succeeds and the
  // cloud sees no new request, so the existing file's hash is checked before any download.
  offline.url = "http://127.0.0.1:1/content/0";
  const auto again = stage(offline, "http://127.0.0.1:1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

// Comparing the expected result with a path is true only when staging succeeded with exactly that
// path.
asio::awaitable<bool> agent_staged_at(UpdateSource source, domain::Release release,
                                      std::filesystem::path expected) {
  auto staging = stage_agent_update(std::move(source), std::move(release), runtime::CancelToken{});
  co_return (co_await std::move(staging)) == expected;
}

// True only when app staging succeeds and finds nothing to stage.
asio::awaitable<bool> app_staged_nothing(UpdateSource source, AppUpdateTools tools) {
  auto staging =
      stage_app_update(std::move(source), std::move(tools), "0.3.15", runtime::CancelToken{});
  auto staged = co_await std::move(staging);
  co_return staged.has_value() && !staged->has_value();
}

// Hashing a staged copy of up to 64 MiB and asking dpkg-query take a while: with the blocking
// pool held up, the io thread goes on with other work and the staging waits for the pool.
TEST_F(Staging, DiskAndProgramWorkWaitForTheBlockingPoolNotTheIoThread) {
  const auto release = signer().release("0.4.0", kPlatform, kProgram, cloud_.add_content(kProgram));
  // After this first stage, the agent case only reads and hashes the file that is already there.
  ASSERT_TRUE(stage(release).has_value());  // staged once: the next staging only reads and hashes
  auto runner = std::make_shared<testing::FakeRunner>();
  // A default ProgramRun answer for dpkg-query, which the test reads as installed without a
  // version.
  runner->answers["dpkg-query"] = ProgramRun{};  // installed, without a version
  AppUpdateTools tools;
  tools.launch.runner = runner;

  struct Case {
    std::string name;
    std::function<asio::awaitable<bool>()> op;
  };
  const std::vector<Case> cases = {
      {"agent staging reusing its copy",
       [&] { return agent_staged_at(source(), release, staged()); }},
      {"desktop staging asking dpkg-query", [&] { return app_staged_nothing(source(), tools); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own io_context and pool, bound so blocking work goes to that pool.
    runtime::testing::IoWithPool lanes;
    asio::io_context& io = lanes.io;
    asio::thread_pool& pool = lanes.pool;
    runtime::set_blocking_pool(io, pool);
    std::promise<void> gate;
    // Holds the pool's only queued slot until the gate opens, so any blocking work queued behind
    // it waits there.
    asio::post(pool, [held = gate.get_future().share()] { held.wait(); });
    auto done = asio::co_spawn(io, c.op(), asio::use_future);
    // poll runs only the handlers that are ready. The operation must be parked on the pool,
    // neither finished nor blocking the io thread.
    io.poll();
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    bool io_free = false;
    asio::post(io, [&] { io_free = true; });
    // poll stopped once it ran out of work; restart is needed before io runs again.
    io.restart();
    io.poll();
    EXPECT_TRUE(io_free);
    // Opening the gate lets the pool finish, and run drives the coroutine to its result.
    gate.set_value();
    io.restart();
    io.run();
    EXPECT_TRUE(done.get());
  }
}

// A file with other bytes already sits at the staged path. Its hash does not match, so it is
// downloaded once and replaced.
TEST_F(Staging, AStagedFileWithAnotherHashIsDownloadedAgain) {
  std::filesystem::create_directories(staged().parent_path());
  write_file(staged(), "tampered");
  const auto release = signer().release("0.4.0", kPlatform, kProgram, cloud_.add_content(kProgram));
  ASSERT_TRUE(stage(release).has_value());
  EXPECT_EQ(read_file(staged()), kProgram);
  EXPECT_EQ(downloads(), 1u);
}

// Each case builds its release against the cloud, then expects an error message prefix and a
// number of content downloads. Signature, platform and URL problems are refused before any
// download; a wrong hash, a 404 and an oversized body are refused after one. No case may leave a
// staged file.
TEST_F(Staging, EveryTamperingIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::function<domain::Release(TestCloud&)> release;
    std::string error;
    std::size_t downloads;
    std::string base = {};
  };
  auto good = [](TestCloud& t) {
    return signer().release("0.4.0", kPlatform, kProgram, t.add_content(kProgram));
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](TestCloud& t) {
         static const ReleaseSigner other;
         return other.release("0.4.0", kPlatform, kProgram, t.add_content(kProgram));
       },
       "assinatura inválida", 0},
      {"the signature of another version",
       [&](TestCloud& t) {
         auto r = good(t);
         // The same program and URL signed as 0.4.1 fails for 0.4.0, so the version is part of
         // what is signed.
         r.signature = signer().release("0.4.1", kPlatform, kProgram, r.url).signature;
         return r;
       },
       "assinatura inválida", 0},
      {"another platform, correctly signed",
       [&](TestCloud& t) {
         // The signature is valid, so the refusal comes from the platform check alone.
         return signer().release("0.4.0", "windows-x64", kProgram, t.add_content(kProgram));
       },
       "versão 0.4.0 é para outra plataforma (windows-x64)", 0},
      {"other bytes than signed",
       [&](TestCloud& t) {
         auto r = good(t);
         r.url = t.add_content(kProgram + "rm -rf /\n");
         return r;
       },
       "sha256 do binário não confere", 1},
      {"a URL on another server",
       [&](TestCloud&) {
         // Another server on another port: refused by its address before anything is fetched.
         TestCloud elsewhere;
         return signer().release("0.4.0", kPlatform, kProgram, elsewhere.add_content(kProgram));
       },
       "download: URL fora do servidor da API: http://127.0.0.1:", 0},
      {"a neighbouring path of the API's address",
       [&](TestCloud& t) {
         // With the API base ending in "/v1", a URL under "/v1x" shares that text but not the
         // path, and is refused.
         return signer().release("0.4.0", kPlatform, kProgram, t.base_url() + "/v1x/p");
       },
       "download: URL fora do servidor da API: ", 0, "/v1"},
      {"not found",
       [&](TestCloud& t) {
         return signer().release("0.4.0", kPlatform, kProgram,
                                 t.add_content(kProgram, Reply{.status = 404}));
       },
       "download: download respondeu 404 Not Found", 1},
      {"announced larger than allowed",
       [&](TestCloud& t) {
         // A declared length of one byte over the cap is refused once the response arrives, which
         // counts as one download.
         return signer().release(
             "0.4.0", kPlatform, kProgram,
             t.add_content(kProgram, Reply{.declared_length = kMaxReleaseBytes + 1}));
       },
       "download: binário maior que o permitido", 1},
      {"a body over the cap, offered small and sent without a length",
       [&](TestCloud& t) {
         // A chunked body one byte over the cap, with the offered size set small, must be stopped
         // while it is being read.
         auto r = signer().release(
             "0.4.0", kPlatform, kProgram,
             t.add_content(std::string(kMaxReleaseBytes + 1, 'x'), Reply{.chunked = true}));
         r.size = kProgram.size();
         return r;
       },
       "download: binário maior que o permitido", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = downloads();
    const auto release = c.release(cloud_);
    const auto staged_at = stage(release, c.base.empty() ? "" : cloud_.base_url() + c.base);
    ASSERT_FALSE(staged_at.has_value());
    const std::string message = domain::update_error_message(staged_at.error());
    EXPECT_TRUE(message.starts_with(c.error)) << message;
    EXPECT_EQ(downloads() - before, c.downloads);
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
}

// The offered sizes run from 0 to the largest uint64, including the cap and one byte over it. All
// of them stage, because the limit applies to the body received and the hash decides. The folder
// is removed each time to force a fresh download.
TEST_F(Staging, TheHashDecidesNotTheOfferedSize) {
  // Only the body is held to the cap: an offer announcing more than it still stages.
  for (const std::uint64_t size :
       {std::uint64_t{0}, kProgram.size() + 1, kMaxReleaseBytes, kMaxReleaseBytes + 1,
        std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(size);
    std::filesystem::remove_all(dir_ / "data");
    auto release = signer().release("0.4.0", kPlatform, kProgram, cloud_.add_content(kProgram));
    release.size = size;
    const auto staged_at = stage(release);
    ASSERT_TRUE(staged_at.has_value()) << domain::update_error_message(staged_at.error());
    EXPECT_EQ(read_file(staged()), kProgram);
    // And the staged copy is taken as it is the next time.
    const std::size_t before = downloads();
    ASSERT_TRUE(stage(release).has_value());
    EXPECT_EQ(downloads(), before);
  }
}

// The declared length equals the cap, so the size check passes. The body then ends short, which
// gives a transfer error and not the size error.
TEST_F(Staging, TheCapItselfIsAllowed) {
  // A body announced at exactly the cap is read (here it ends early, a transfer error).
  const auto release =
      signer().release("0.4.0", kPlatform, kProgram,
                       cloud_.add_content(kProgram, Reply{.declared_length = kMaxReleaseBytes}));
  const auto staged_at = stage(release);
  ASSERT_FALSE(staged_at.has_value());
  const std::string message = domain::update_error_message(staged_at.error());
  EXPECT_TRUE(message.starts_with("download: ")) << message;
  EXPECT_EQ(message.find("maior que o permitido"), std::string::npos) << message;
}

// The cloud answers with a redirect to another server. The request that arrives there must carry
// no Authorization header.
TEST_F(Staging, ARedirectElsewhereDoesNotCarryTheToken) {
  TestCloud elsewhere;
  const std::string target = elsewhere.add_content(kProgram);
  cloud_.script("GET", "/releases/0.4.0", Reply{.location = target});
  const auto release =
      signer().release("0.4.0", kPlatform, kProgram, cloud_.base_url() + "/releases/0.4.0");
  ASSERT_TRUE(stage(release).has_value());
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header("Authorization"), std::nullopt);
}

// A regular file stands where the data folder should be. The failure must be the Disk variant,
// with a message starting "disco: ".
TEST_F(Staging, ADiskFailureIsReportedAsSuch) {
  write_file(dir_ / "data", "a file where the data folder should be");
  const auto release = signer().release("0.4.0", kPlatform, kProgram, cloud_.add_content(kProgram));
  const auto staged_at = stage(release);
  ASSERT_FALSE(staged_at.has_value());
  EXPECT_TRUE(std::holds_alternative<update_error::Disk>(staged_at.error()));
  EXPECT_TRUE(domain::update_error_message(staged_at.error()).starts_with("disco: "));
}

}  // namespace
}  // namespace ovra::infrastructure
