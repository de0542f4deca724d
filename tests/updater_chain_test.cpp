// The updater task on the real port and API client against the test cloud: what the service
// offers is verified, staged and handed to the helper's launch once the agent is idle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "fake_command_runner.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/services/updater.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/pause/file_pause_store.hpp"
#include "ovra/infrastructure/platform/system_clock.hpp"
#include "ovra/infrastructure/update/linux_updater.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "release_signer.hpp"
#include "temp_files.hpp"
#include "update_peers.hpp"

namespace ovra {
namespace {

namespace asio = boost::asio;
using application::UpdateStatus;
using infrastructure::testing::FakeRunner;
using infrastructure::testing::ReleaseSigner;
using infrastructure::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Reply;
using testing::TestCloud;
// All tests share one signer, whose public key the updater is given to verify offers.
const auto& signer = infrastructure::testing::shared_signer;
using infrastructure::testing::offer_json;

// The served program; staged bytes are compared with it and its release version is 0.4.0.
const std::string kProgram = "#!/bin/sh\necho 0.4.0\n";

class UpdaterChain : public ::testing::Test {
 protected:
  // An empty executable systemd-run is created so the helper path exists. dpkg-query is answered
  // with exit code 1 for every call, and blocking work is routed to pool_.
  UpdaterChain() {
    infrastructure::testing::write_file(dir_ / "systemd-run", "", true);
    api_ = infrastructure::testing::loopback_api(cloud_.base_url());
    infrastructure::ProgramRun not_installed;
    not_installed.code = 1;
    runner_->answers["dpkg-query"] = not_installed;
    runtime::set_blocking_pool(io_, pool_);
  }
  // The order matters: run_updater runs on io_, so after cancelling, io_ must be driven until that
  // coroutine returns; only then is the API shut down and the pool, which still serves blocking
  // calls, joined.
  ~UpdaterChain() override {
    token_.cancel();
    if (started_) run_until([&] { return ended(); });
    api_->shutdown();
    pool_.join();
  }

  // Called after a test has set up the cloud's offer, so the first check already sees it.
  void start() {
    infrastructure::AppUpdateTools app;
    app.launch.runner = runner_;
    app.launch.systemd_running = [] { return true; };
    infrastructure::HelperLaunch launch{.systemd_run = dir_ / "systemd-run",
                                        .systemd_running = [] { return true; },
                                        .runner = runner_};
    // The updater verifies offers against the shared signer's key, stages under data(), and
    // compares with build::kVersion.
    auto updater = std::make_shared<infrastructure::LinuxUpdater>(
        infrastructure::UpdateSource{api_, data(), signer().public_key()}, launch, app,
        std::string(build::kVersion), std::make_shared<infrastructure::SystemClock>());
    application::UpdaterDeps deps{
        .control = control_,
        .updater = updater,
        .api = api_,
        .check_now = check_now_,
        .is_idle = []() -> asio::awaitable<bool> { co_return true; },
        .time = time_,
    };
    application::UpdaterSettings settings{.running_version = std::string(build::kVersion)};
    // The sending end is stored in releases_ for the fixture's lifetime while the receiving end
    // goes to run_updater.
    auto [tx, rx] = runtime::bounded_channel<domain::Release>(application::kUpdateChannelCapacity);
    releases_.emplace(std::move(tx));
    // ended_ becomes ready when run_updater returns, which lets ended() and the destructor observe
    // the end.
    ended_ = asio::co_spawn(
        io_, application::run_updater(std::move(deps), std::move(settings), std::move(rx), token_),
        asio::use_future);
    started_ = true;
  }
  // Runs the io_context until `done` holds; the limit only turns a hang into a failure.
  template <class F>
  bool run_until(F done, std::chrono::seconds limit = seconds(20)) {
    // io_ stops whenever it runs out of ready work, so it is restarted before each run_one_for;
    // the 20 ms slice lets done be polled between handlers.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(milliseconds(20));
      io_.restart();
    }
    return true;
  }
  bool ended() { return ended_.wait_for(seconds(0)) == std::future_status::ready; }
  UpdateStatus status() const { return control_->update_status(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::size_t downloads() const { return infrastructure::testing::content_downloads(cloud_); }

  // Members are built in declaration order: dir_ and pool_ must precede control_, and io_ must
  // precede time_, which use them.
  TempDir dir_;
  TestCloud cloud_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<infrastructure::HttpApi> api_;
  asio::thread_pool pool_{1};
  asio::io_context io_;
  std::shared_ptr<application::Control> control_ = std::make_shared<application::Control>(
      std::make_shared<infrastructure::FilePauseStore>(dir_ / "pause.json"),
      std::make_shared<infrastructure::SystemClock>(), pool_.get_executor());
  std::shared_ptr<runtime::Notify> check_now_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::testing::ManualClock> time_ =
      std::make_shared<runtime::testing::ManualClock>(io_);
  runtime::CancelToken token_;
  std::optional<runtime::Sender<domain::Release>> releases_;
  std::future<void> ended_;
  bool started_ = false;
};

TEST_F(UpdaterChain, ASignedOfferIsStagedAndTheHelperStartedWhenIdle) {
  const auto release = signer().release("0.4.0", std::string(build::kPlatform), kProgram,
                                        cloud_.add_content(kProgram));
  cloud_.set_update_offer(offer_json(release));
  start();
  // Wakes the updater for an immediate check instead of waiting for its schedule.
  check_now_->notify_one();
  ASSERT_TRUE(run_until([&] { return status().staged; }));
  const auto staged = infrastructure::staged_agent_path(data(), "0.4.0");
  EXPECT_EQ(infrastructure::testing::read_file(staged), kProgram);
  // The one call so far is the dpkg-query lookup, whose first argument is -W.
  EXPECT_TRUE(runner_->calls.size() == 1u && runner_->calls[0].args.at(0) == "-W")
      << "only the desktop package was looked up so far";

  // The manual clock is the updater's only time source, so advancing it lets the wait before
  // applying elapse.
  time_->advance(seconds(10));
  ASSERT_TRUE(run_until([&] { return status().applying; }));
  const auto& helper = runner_->calls.back();
  EXPECT_EQ(helper.program, (dir_ / "systemd-run").string());
  // The last nine arguments are compared; tail[4] is compared with itself, so the target path is
  // left unpinned.
  const std::vector<std::string> tail(helper.args.end() - 9, helper.args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"update-apply", "--staged", staged.string(), "--target",
                                            tail[4], "--data-dir", data().string(), "--version",
                                            "0.4.0"}));
}

// The release is signed by a different key than the one the updater trusts.
TEST_F(UpdaterChain, AnOfferSignedByAnotherKeyIsRefusedBeforeAnyDownload) {
  static const ReleaseSigner other;
  cloud_.set_update_offer(offer_json(other.release("0.4.0", std::string(build::kPlatform), kProgram,
                                                   cloud_.add_content(kProgram))));
  start();
  check_now_->notify_one();
  ASSERT_TRUE(run_until([&] { return status().last_error.has_value(); }));
  EXPECT_EQ(status().last_error, "assinatura inválida");
  EXPECT_FALSE(status().staged);
  // Verification fails on the offer alone: no content request reached the cloud and no updates
  // folder was created.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(infrastructure::updates_dir(data())));
}

TEST_F(UpdaterChain, TheEndOfThePassAbandonsADownloadUnderWay) {
  const auto release = signer().release("0.4.0", std::string(build::kPlatform), kProgram,
                                        cloud_.add_content(kProgram, Reply{.stall = true}));
  cloud_.set_update_offer(offer_json(release));
  start();
  check_now_->notify_one();
  ASSERT_TRUE(run_until([&] { return downloads() == 1u; }));
  token_.cancel();
  // Far sooner than the transfer's own limit of ten minutes.
  ASSERT_TRUE(run_until([&] { return ended(); }, seconds(10)));
  // Keeps the destructor from waiting again for a coroutine that has already ended.
  started_ = false;
  // Cancellation is not recorded as an error, and nothing partial is left at the staged path.
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(infrastructure::staged_agent_path(data(), "0.4.0")));
}

}  // namespace
}  // namespace ovra
