// The self-update end to end: two test builds of the agent (the installed one and a newer release
// of it), the test cloud offering the newer one over the WebSocket, and a fake service manager
// that supervises the real processes. The installed agent verifies and stages the release, starts
// the helper outside its service once idle; the helper stops it, swaps the program and starts the
// new version, which registers with the cloud.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_env.hpp"
#include "built.hpp"
#include "child_process.hpp"
#include "fake_service_manager.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/staging.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "release_signer.hpp"
#include "update_peers.hpp"

namespace ovra::testing {
namespace {

using infrastructure::testing::FakeServiceManager;
using infrastructure::testing::ReleaseSigner;
using infrastructure::testing::TempDir;

constexpr std::string_view kNewer = OVRA_TEST_NEWER_VERSION;

std::filesystem::path test_build(std::string_view name) {
  return agent_binary().parent_path() / name;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

// The versions the agents registered with, in order.
std::vector<std::string> registered_versions(const TestCloud& cloud) {
  std::vector<std::string> versions;
  for (const auto& request : cloud.requests_to("POST", "/agent/register")) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("agent_version") && body["agent_version"].is_string()) {
      versions.push_back(body["agent_version"].get<std::string>());
    }
  }
  return versions;
}

bool said_hello_as(const TestCloud& cloud, std::string_view version) {
  for (const auto& message : cloud.agent_messages()) {
    if (message.value("type", "") == "hello" && message.value("version", "") == version) {
      return true;
    }
  }
  return false;
}

// The release's wire form in agent.update.
nlohmann::ordered_json update_message(const domain::Release& release) {
  return {{"version", release.version},
          {"platform", release.platform},
          {"url", release.url},
          {"sha256", release.sha256},
          {"signature", release.signature}};
}

class UpdateChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(built(test_build("ovra-agent-update-test")));
    ASSERT_TRUE(built(test_build("ovra-agent-update-test-newer")));
    isolate_environment(dir_.path());
    // What the test builds read in place of the real binary's compiled-in settings.
    ::setenv("OVRA_TEST_UPDATE_KEY", infrastructure::hex_lower(signer_.public_key()).c_str(), 1);
    ::setenv("OVRA_TEST_SYSTEMD_RUN", manager_.systemd_run().c_str(), 1);
    ::setenv("OVRA_TEST_SYSTEMCTL", manager_.systemctl().c_str(), 1);

    old_program_ = slurp(test_build("ovra-agent-update-test"));
    new_program_ = slurp(test_build("ovra-agent-update-test-newer"));
    std::filesystem::create_directories(target().parent_path());
    infrastructure::testing::write_file(target(), old_program_, true);
    // The service reads the configuration from the default data folder.
    std::filesystem::create_directories(dir_.path() / "Ovra");
    put_file(dir_.path() / "Ovra" / "config.toml",
             station_config(cloud_, dir_.path(), "Balcão", {}));
  }

  std::filesystem::path target() const { return dir_.path() / "bin" / "ovra-agent"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path updates() const { return data() / "updates"; }
  std::filesystem::path staged() const {
    return infrastructure::staged_agent_path(data(), std::string(kNewer));
  }

  // The installed agent started as the service, online with its own version.
  void start_service() {
    infrastructure::SystemCommandRunner runner;
    infrastructure::SystemctlServiceControl service(
        manager_.systemctl_settings(kLimit, std::chrono::milliseconds(20)), runner);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(cloud_.wait_until(
        [&] { return cloud_.ws_open() && said_hello_as(cloud_, build::kVersion); }, kLimit))
        << output();
    installed_pid_ = manager_.running_pid();
    ASSERT_TRUE(installed_pid_.has_value());
  }

  // `name` below the updates folder holds; the folder is watched once the agent made it.
  bool wait_in_updates(const std::function<bool()>& done) const {
    return wait_for_folder(
               data(), [&] { return std::filesystem::is_directory(updates()); }, kLimit) &&
           wait_for_folder(updates(), done, kLimit);
  }

  std::string logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(data() / "logs", ec)) {
      text += slurp(file.path());
    }
    return text;
  }

  std::string output() const {
    return "--- service\n" + manager_.service_output() + "--- helper\n" + manager_.run_output() +
           "--- systemctl\n" + manager_.calls() + "--- logs\n" + logs();
  }

  TempDir dir_;
  TestCloud cloud_;
  FakeServiceManager manager_{dir_.path() / "manager", target(),
                              FakeServiceManager::Ready::Notified};
  const ReleaseSigner& signer_ = infrastructure::testing::shared_signer();
  std::string old_program_;
  std::string new_program_;
  std::optional<pid_t> installed_pid_;
};

TEST_F(UpdateChain, ASignedReleaseOfferedOverTheSocketIsAppliedAndTheNewVersionRegisters) {
  // Sanitizer builds of the agent are several times larger than any release may be.
  if (new_program_.size() > infrastructure::kMaxReleaseBytes) {
    GTEST_SKIP() << "this build of the agent (" << new_program_.size()
                 << " bytes) is larger than a release may be";
  }
  start_service();
  const auto release = signer_.release(std::string(kNewer), std::string(build::kPlatform),
                                       new_program_, cloud_.add_content(new_program_));
  cloud_.push_update(update_message(release));

  // Staged: the verified release, closed to everyone else.
  ASSERT_TRUE(wait_in_updates([&] { return std::filesystem::exists(staged()); })) << output();
  EXPECT_EQ(mode_of(staged()), 0700u);
  EXPECT_TRUE(slurp(staged()) == new_program_) << "the staged program is not the release";

  // Applied once idle: the new version comes up as the service and registers.
  ASSERT_TRUE(cloud_.wait_until(
      [&] {
        const auto versions = registered_versions(cloud_);
        return !versions.empty() && versions.back() == kNewer;
      },
      2 * kLimit))
      << output();
  EXPECT_TRUE(cloud_.wait_until([&] { return said_hello_as(cloud_, kNewer); }, kLimit));
  ASSERT_TRUE(wait_in_updates([&] {
    return slurp(updates() / "last-update.json").find("\"result\"") != std::string::npos;
  })) << output();

  const auto record = nlohmann::json::parse(slurp(updates() / "last-update.json"));
  EXPECT_EQ(record["result"], "applied") << record.dump();
  EXPECT_TRUE(record["reason"].is_null()) << record.dump();
  EXPECT_EQ(record["to"], std::string(kNewer));
  EXPECT_TRUE(slurp(target()) == new_program_) << "the target is not the new program";
  EXPECT_EQ(mode_of(target()), 0755u);
  EXPECT_TRUE(slurp(infrastructure::backup_path(target())) == old_program_)
      << "the backup is not the old program";
  // The helper was started outside the service, and it is the staged program, never the
  // installed one it is about to replace.
  EXPECT_NE(manager_.runs().find("-- " + staged().string() + " update-apply --staged " +
                                 staged().string() + " --target " + target().string()),
            std::string::npos)
      << manager_.runs();
  EXPECT_EQ(record["from"], std::string(kNewer)) << record.dump();
  // The service is the new program; the installed one was stopped.
  const auto running = manager_.running_pid();
  ASSERT_TRUE(running.has_value()) << output();
  EXPECT_NE(running, installed_pid_);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*running) + "/exe"), target());
  EXPECT_EQ(manager_.starts(), 2u) << manager_.calls();
}

TEST_F(UpdateChain, AReleaseWithABadSignatureIsRefusedAndTheAgentKeepsRunning) {
  start_service();
  static const ReleaseSigner other;
  const auto release = other.release(std::string(kNewer), std::string(build::kPlatform),
                                     new_program_, cloud_.add_content(new_program_));
  cloud_.push_update(update_message(release));

  ASSERT_TRUE(wait_for_folder(
      data() / "logs",
      [&] {
        const std::string text = logs();
        return text.find("atualização recusada") != std::string::npos &&
               text.find("assinatura inválida") != std::string::npos;
      },
      kLimit))
      << output();
  EXPECT_EQ(infrastructure::testing::content_downloads(cloud_), 0u);
  EXPECT_FALSE(std::filesystem::exists(staged()));
  EXPECT_TRUE(slurp(target()) == old_program_) << "the target changed";
  EXPECT_FALSE(std::filesystem::exists(infrastructure::backup_path(target())));
  EXPECT_EQ(manager_.runs(), "");
  EXPECT_EQ(manager_.running_pid(), installed_pid_);
  EXPECT_TRUE(cloud_.ws_open());
  EXPECT_EQ(registered_versions(cloud_), std::vector<std::string>{std::string(build::kVersion)});
}

}  // namespace
}  // namespace ovra::testing
