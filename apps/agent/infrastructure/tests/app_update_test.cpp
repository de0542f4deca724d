/*
 * Tests the desktop-app update path from end to end: reading the installed package version through
 * dpkg-query, staging a signed package offered by a test cloud into the updates folder, starting
 * dpkg through systemd-run outside the service, and finishing after the restart by confirming,
 * retrying or blocking the version and reopening the tray. A FakeRunner records every program call
 * and replies with answers keyed by program name, so no real dpkg or systemd is run. The fixtures
 * share a temp data folder, a TestCloud and one AppUpdateTools that the helpers pass to the
 * functions under test. The retry test shows the order the code needs: stage, then run the
 * installer, then finish after the restart.
 */
#include "ovra/infrastructure/update/app_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "fake_command_runner.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/update/update_files.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/testing/test_cloud.hpp"
#include "release_signer.hpp"
#include "run_awaitable.hpp"
#include "test_support.hpp"
#include "update_peers.hpp"

namespace ovra::infrastructure {
namespace {

using domain::UpdateError;
using Run = application::AppInstallerRun;
using log::Level;
using log::testing::CaptureLogs;
using ovra::testing::Reply;
using ovra::testing::TestCloud;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ReleaseSigner;
using testing::run;
using testing::TempDir;
using testing::write_file;
// Releases signed by this signer pass the signature check, because stage() hands its public key to
// UpdateSource as the trusted key; a release from any other ReleaseSigner fails with "assinatura
// inválida".
const auto& signer = testing::shared_signer;
// Builds the API handle that UpdateSource needs from the test cloud's base URL.
const auto& api_for = testing::loopback_api;

// The desktop app's platform. It differs from build::kPlatform, the agent's own, and the "the
// agent's platform" case shows that an offer for the latter stages nothing.
const std::string kAppPlatform(build::kDesktopPlatform);
// Opaque package bytes. Staging compares them only against the sha256 that the signer vouches for,
// and dpkg never sees them.
const std::string kPackage = "!<arch>\ndebian-binary 2.0\n";

// Builds a FakeRunner answer from an exit code and a standard output, leaving the error stream at
// its default.
ProgramRun output(int code, std::string out) {
  ProgramRun run;
  run.code = code;
  run.out = std::move(out);
  return run;
}

// Exit 0 with a version on standard output gives that version trimmed. A non-zero exit, an empty
// output or a dpkg-query that cannot start all give nullopt.
TEST(InstalledAppVersion, ComesFromThePackageDatabase) {
  struct Case {
    std::string name;
    std::optional<ProgramRun> reply;  // nothing: dpkg-query cannot run
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"installed", output(0, "2.1.0"), "2.1.0"},
      {"with white space", output(0, " 2.1.0\n"), "2.1.0"},
      {"not installed", output(1, ""), std::nullopt},
      {"known but without a version", output(0, ""), std::nullopt},
      {"dpkg-query missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto runner = std::make_shared<FakeRunner>();
    AppUpdateTools tools;
    // The path needs no real file while FakeRunner answers; only the program string recorded in
    // the call is checked.
    tools.dpkg_query = dir / "dpkg-query";
    tools.launch.runner = runner;
    if (c.reply) {
      runner->answers["dpkg-query"] = *c.reply;
      EXPECT_EQ(installed_app_version(tools), c.version);
      ASSERT_EQ(runner->calls.size(), 1u);
      EXPECT_EQ(runner->calls[0].program, (dir / "dpkg-query").string());
      // The format prints the bare version of that one package, so standard output is the version
      // alone; the "with white space" case shows that the surrounding blanks are trimmed.
      EXPECT_THAT(runner->calls[0].args, ElementsAre("-W", "-f=${Version}", "ovra"));
    } else {
      tools.launch.runner = std::make_shared<SystemCommandRunner>();  // a path that does not exist
      EXPECT_EQ(installed_app_version(tools), c.version);
    }
  }
}

class AppStaging : public ::testing::Test {
 protected:
  // dpkg-query reports 2.0.0 as installed by default, so the 2.1.0 that good() offers counts as
  // newer unless a case changes the answer.
  AppStaging() {
    tools_.launch.runner = runner_;
    runner_->answers["dpkg-query"] = output(0, "2.0.0");
  }
  // Runs stage_app_update to completion. It yields an error, nullopt when nothing is to be staged,
  // or the staged update. The running argument is the agent's own version, which offers are also
  // measured against.
  std::expected<std::optional<application::StagedUpdate>, UpdateError> stage(
      std::string running = "0.3.15") {
    return run(
        stage_app_update(UpdateSource{api_for(cloud_.base_url()), data(), signer().public_key()},
                         tools_, std::move(running), runtime::CancelToken{}));
  }
  // Publishes the update offer as JSON with every field of the release. Passing available=false
  // has the service report that nothing is offered. The release is returned unchanged so a call
  // can both offer it and keep it.
  domain::Release offer(const domain::Release& release, bool available = true) {
    nlohmann::ordered_json body{{"available", available},       {"version", release.version},
                                {"platform", release.platform}, {"url", release.url},
                                {"sha256", release.sha256},     {"signature", release.signature}};
    cloud_.set_update_offer(body);
    return release;
  }
  // A release signed for the app platform whose url points at content the cloud serves with
  // kPackage's bytes. Each call adds content, but downloads() counts only actual fetches.
  domain::Release good(std::string version = "2.1.0") {
    return signer().release(std::move(version), kAppPlatform, kPackage,
                            cloud_.add_content(kPackage));
  }
  std::filesystem::path data() const { return dir_ / "data"; }
  // Where staging must put the 2.1.0 installer under the data folder.
  std::filesystem::path staged() const { return staged_installer_path(data(), "2.1.0"); }
  // Counts the content fetches, which proves that a staged file is reused and that rejected offers
  // are never downloaded.
  std::size_t downloads() const { return testing::content_downloads(cloud_); }

  TempDir dir_;
  TestCloud cloud_;
  // Shared so that tools_.launch.runner and the test read and write the same calls and answers.
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  AppUpdateTools tools_;
};

TEST_F(AppStaging, ANewerSignedPackageReplacesEveryOlderInstaller) {
  // Older installers and any other file with the setup prefix must go once a newer one is staged;
  // the agent binary beside them has to stay.
  std::filesystem::create_directories(updates_dir(data()));
  write_file(updates_dir(data()) / "ovra-setup-2.0.0.deb", "old");
  write_file(updates_dir(data()) / "ovra-setup-junk", "junk");
  write_file(updates_dir(data()) / "ovra-agent-0.4.0", "agent");
  const auto release = offer(good());
  auto staged_now = stage();
  ASSERT_TRUE(staged_now.has_value()) << domain::update_error_message(staged_now.error());
  ASSERT_TRUE(staged_now->has_value());
  EXPECT_EQ((*staged_now)->release.version, "2.1.0");
  EXPECT_EQ((*staged_now)->path, staged());
  EXPECT_EQ(read_file(staged()), kPackage);
  EXPECT_FALSE(std::filesystem::exists(updates_dir(data()) / "ovra-setup-2.0.0.deb"));
  EXPECT_FALSE(std::filesystem::exists(updates_dir(data()) / "ovra-setup-junk"));
  EXPECT_TRUE(std::filesystem::exists(updates_dir(data()) / "ovra-agent-0.4.0"));
  const auto asked = cloud_.requests_to("GET", "/agent/update");
  ASSERT_EQ(asked.size(), 1u);
  // The query reports the installed version from dpkg-query (2.0.0), not the running agent's
  // 0.3.15, together with the app platform and the OS.
  EXPECT_EQ(asked[0].query, "version=2.0.0&platform=" + kAppPlatform + "&os=linux");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer ovstn_test_token");

  // Offered again: the staged file is reused without a download.
  ASSERT_TRUE(stage().has_value());
  // One download over both stage calls: the second finds the verified file already in place.
  EXPECT_EQ(downloads(), 1u);
}

// Every case succeeds with nullopt and no download. In "older than the agent" the installed
// version is 0.3.1, so the offered 0.3.14 beats it but is still older than the running 0.3.15. The
// two malformed versions are refused as they stand.
TEST_F(AppStaging, OffersThatDoNotFitStageNothing) {
  struct Case {
    std::string name;
    std::function<domain::Release()> release;
    std::string installed = "2.0.0";
    std::string running = "0.3.15";
    bool blocked = false;
    bool available = true;
  };
  const std::vector<Case> cases = {
      {"the agent's platform",
       [&] { return signer().release("2.1.0", std::string(build::kPlatform), kPackage, "x"); }},
      {"the installed version", [&] { return good("2.0.0"); }},
      {"older than the agent", [&] { return good("0.3.14"); }, "0.3.1"},
      {"blocked", [&] { return good(); }, "2.0.0", "0.3.15", true},
      {"not available", [&] { return good(); }, "2.0.0", "0.3.15", false, false},
      {"a version with a leading zero", [&] { return good("02.1.0"); }},
      {"a version with a line break", [&] { return good("2.1.0\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the block list and any staged files so that no case inherits state from the one
    // before.
    std::filesystem::remove_all(data());
    if (c.blocked) {
      // Block entries carry the "app-" prefix in front of the version.
      ASSERT_TRUE(block_version(data(), "app-2.1.0"));
    }
    runner_->answers["dpkg-query"] = output(0, c.installed);
    offer(c.release(), c.available);
    auto staged_now = stage(c.running);
    ASSERT_TRUE(staged_now.has_value()) << domain::update_error_message(staged_now.error());
    EXPECT_FALSE(staged_now->has_value());
  }
  // No case fetched anything, so every check runs before the download.
  EXPECT_EQ(downloads(), 0u);

  // Without the package installed nobody is even asked.
  const auto asked = cloud_.requests().size();
  // Exit 1 from dpkg-query means the package is not installed, and stage() returns before sending
  // any request to the cloud.
  runner_->answers["dpkg-query"] = output(1, "");
  offer(good());
  auto staged_now = stage();
  ASSERT_TRUE(staged_now.has_value());
  EXPECT_FALSE(staged_now->has_value());
  EXPECT_EQ(cloud_.requests().size(), asked);
}

// Each failure returns the exact error message and leaves no file at the staged path.
TEST_F(AppStaging, FailuresWriteNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key",
       [&] {
         // Static so that the other key pair outlives the lambda. Its signature does not verify
         // against the shared signer's public key.
         static const ReleaseSigner other;
         offer(other.release("2.1.0", kAppPlatform, kPackage, cloud_.add_content(kPackage)));
       },
       "assinatura inválida"},
      {"other bytes than signed",
       [&] {
         auto r = good();
         // The signature covers kPackage, but the url now serves other bytes, so the sha256 check
         // fails after the download.
         r.url = cloud_.add_content(kPackage + "extra");
         offer(r);
       },
       "sha256 do binário não confere"},
      {"the service refuses",
       [&] { cloud_.script("GET", "/agent/update", Reply{.status = 500, .body = "quebrado"}, 1); },
       "download: API respondeu 500 Internal Server Error: quebrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto staged_now = stage();
    ASSERT_FALSE(staged_now.has_value());
    EXPECT_EQ(domain::update_error_message(staged_now.error()), c.error);
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
}

// dpkg ending in status 2 is any fatal error of its own: each run is followed by the service's
// restart, and the next run waits for an hourly check, never the first one after the restart.
TEST_F(AppStaging, AnInstallationEndingInStatus2IsRetriedHourlyAndBlockedAfterThreeRuns) {
  // With systemd reported as running, run_app_installer takes the systemd-run path through the
  // FakeRunner.
  tools_.launch.systemd_running = [] { return true; };
  offer(good());
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    // After every restart, the first stage() must stage nothing and send no request; only the call
    // that follows it, the hourly one, stages again.
    if (run > 1) {
      const auto asked = cloud_.requests().size();
      const auto first_check = stage();
      ASSERT_TRUE(first_check.has_value());
      EXPECT_FALSE(first_check->has_value());
      EXPECT_EQ(cloud_.requests().size(), asked);
    }
    const auto hourly_check = stage();
    ASSERT_TRUE(hourly_check.has_value() && hourly_check->has_value());
    ASSERT_EQ(run_app_installer(tools_, **hourly_check, data()),
              application::AppInstallerRun::Started);
    // Stands in for the ExecStopPost touch that the installer's unit runs, recording exit status
    // 2.
    ASSERT_TRUE(write_update_file(data(), "app-install-exit-2", ""));
    CaptureLogs logs;
    // No agent path is given, so no tray program is looked for; the launcher stub succeeds.
    finish_app_update(
        data(), tools_, std::nullopt,
        [](const auto&, const auto&) -> std::expected<void, std::string> { return {}; });
    // Runs 1 and 2 log a warning and leave the version unblocked. Run 3 logs an error and blocks
    // app-2.1.0. The attempt field numbers each run.
    const auto* line = logs.find(run < 3 ? Level::warn : Level::error,
                                 run < 3 ? "dpkg falhou com status 2; a instalação do app é "
                                           "tentada de novo na verificação de hora em hora"
                                         : "instalação do app não terminou; versão bloqueada");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("attempt"), std::to_string(run));
    EXPECT_EQ(read_blocked_versions(data()).size(), run < 3 ? 0u : 1u);
  }
  EXPECT_THAT(read_blocked_versions(data()), ElementsAre("app-2.1.0"));
  const auto after = stage();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  // The three runs together downloaded once: each retry reused the staged installer.
  EXPECT_EQ(downloads(), 1u);
}

class AppInstaller : public ::testing::Test {
 protected:
  AppInstaller() {
    // systemd_run points at a file in the temp folder; the FakeRunner means it is never executed.
    write_file(dir_ / "systemd-run", "", true);
    tools_.launch.systemd_run = dir_ / "systemd-run";
    tools_.launch.systemd_running = [] { return true; };
    tools_.launch.runner = runner_;
  }
  // The pending mark holds the version being installed; the finish cases show that a later line
  // can hold the attempt count.
  std::filesystem::path mark() const { return updates_dir(dir_.path()) / "app-update-pending"; }
  // A staged installer as the staging leaves it: its bytes and the release that vouches for them.
  application::StagedUpdate staged(const std::string& name = "ovra-setup-2.1.0.deb") {
    const auto path = updates_dir(dir_.path()) / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, kPackage);
    domain::Release release;
    release.version = "2.1.0";
    release.platform = kAppPlatform;
    // The hash and size are what the release vouches for. The tests below show that
    // run_app_installer compares the file's bytes with the hash, and that a size mismatch alone
    // does not stop it.
    release.sha256 = sha256_hex(kPackage);
    release.size = kPackage.size();
    return {release, path};
  }

  TempDir dir_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  AppUpdateTools tools_;
};

TEST_F(AppInstaller, RunsDpkgOutsideTheServiceAndRestartsItAfterwards) {
  const auto installer = staged();
  write_file(updates_dir(dir_.path()) / "app-install-exit-2", "");  // from an earlier run
  ASSERT_EQ(run_app_installer(tools_, installer, dir_.path()), Run::Started);
  EXPECT_EQ(read_file(mark()), "2.1.0");
  // A stale exit marker is removed before the run, so that finish_app_update cannot read an old
  // status as this run's.
  EXPECT_FALSE(std::filesystem::exists(updates_dir(dir_.path()) / "app-install-exit-2"));
  ASSERT_EQ(runner_->calls.size(), 1u);
  const auto& args = runner_->calls[0].args;
  // Ten arguments: four systemd-run options, two ExecStopPost properties, "--", then dpkg, -i and
  // the path. Index 3 is a per-run unit name, so only its prefix is checked.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_TRUE(args[3].starts_with("--unit=ovra-app-install-")) << args[3];
  // The restart must not wait for the installer's own unit, which only ends after it.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
            (std::vector<std::string>{
                "--property=ExecStopPost=-/usr/bin/touch \"" +
                    (updates_dir(dir_.path()) / "app-install-exit-${EXIT_STATUS}\"").string(),
                "--property=ExecStopPost=-/usr/bin/systemctl --no-block restart OvraAgent.service",
                "--", "/usr/bin/dpkg", "-i", installer.path.string()}));
}

TEST(AppInstallerProperties, ADataFolderOfAnyNameStaysOnePath) {
  AppUpdateTools tools;
  const auto properties = app_installer_properties(tools, "/srv/a b/\"x\"/50%/$HOME\\");
  ASSERT_EQ(properties.size(), 2u);
  EXPECT_EQ(properties[0],
            "ExecStopPost=-/usr/bin/touch "
            "\"/srv/a b/\\\"x\\\"/50%/$$HOME\\\\/updates/app-install-exit-${EXIT_STATUS}\"");
}

TEST_F(AppInstaller, AnInstallerNamedOtherwiseLeavesNoMark) {
  // Names without a version between the setup prefix and .deb, or with another extension, still
  // start dpkg but write no mark, so finish_app_update has no version to confirm.
  for (const std::string name : {"setup.deb", "ovra-setup-.deb", "ovra-setup-2.1.0.exe"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run_app_installer(tools_, staged(name), dir_.path()), Run::Started);
    EXPECT_FALSE(std::filesystem::exists(mark()));
  }
}

// Each change leads to Discarded: the file is deleted, no mark is written, the runner is never
// called, and an error is logged.
TEST_F(AppInstaller, AnInstallerChangedSinceStagingIsDeletedAndNotRun) {
  struct Case {
    std::string name;
    std::function<void(application::StagedUpdate&)> change;
  };
  const std::vector<Case> cases = {
      {"other bytes", [](auto& s) { write_file(s.path, "!<arch>\nsomething else\n"); }},
      {"bytes appended", [](auto& s) { write_file(s.path, kPackage + "x"); }},
      {"gone", [](auto& s) { std::filesystem::remove(s.path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installer = staged();
    c.change(installer);
    CaptureLogs logs;
    EXPECT_EQ(run_app_installer(tools_, installer, dir_.path()), Run::Discarded);
    EXPECT_FALSE(std::filesystem::exists(installer.path));
    EXPECT_FALSE(std::filesystem::exists(mark()));
    EXPECT_THAT(runner_->calls, IsEmpty());
    EXPECT_NE(
        logs.find(Level::error, "instalador do app não confere com a versão baixada; apagado"),
        nullptr);
  }
}

TEST_F(AppInstaller, AnOfferedSizeOtherThanTheFileDoesNotStopAMatchingInstaller) {
  auto installer = staged();
  // Only the hash decides; a size one byte off from the file is tolerated.
  installer.release.size = kPackage.size() + 1;
  ASSERT_EQ(run_app_installer(tools_, installer, dir_.path()), Run::Started);
  EXPECT_TRUE(std::filesystem::exists(installer.path));
  EXPECT_EQ(runner_->calls.size(), 1u);
}

TEST_F(AppInstaller, AFailedStartRemovesTheMark) {
  // systemd-run exits 1 with an error message, so the unit never started.
  ProgramRun refused;
  refused.code = 1;
  refused.err = "Failed to start transient service unit\n";
  runner_->answers["systemd-run"] = refused;
  CaptureLogs logs;
  EXPECT_EQ(run_app_installer(tools_, staged(), dir_.path()), Run::NotStarted);
  // The mark is removed again so the next finish does not judge a run that never happened. The
  // logged error is the program name followed by its stderr, without the trailing newline.
  EXPECT_FALSE(std::filesystem::exists(mark()));
  const auto* line = logs.find(Level::error, "falha ao iniciar o instalador do app");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("error"), "systemd-run: Failed to start transient service unit");
}

TEST(FinishAppUpdate, ConfirmsOrBlocksAndStartsTheTrayAgain) {
  struct Case {
    std::string name;
    std::optional<std::string> mark;
    std::string installed;
    std::optional<std::string> exit_status;  // left by the installer's unit
    bool tray_beside = true;
    bool tray_fails = false;
    std::vector<std::string> blocked;
    int tray_starts;
    std::optional<std::string> log;
  };
  const std::vector<Case> cases = {
      {"installed as expected",
       "2.1.0",
       "2.1.0",
       "0",
       true,
       false,
       {},
       1,
       "bandeja reaberta depois da atualização do app"},
      {"still the old version",
       "2.1.0",
       "2.0.0",
       std::nullopt,
       true,
       false,
       {"app-2.1.0"},
       1,
       "instalação do app não terminou; versão bloqueada"},
      {"dpkg refused the package",
       "2.1.0",
       "2.0.0",
       "1",
       true,
       false,
       {"app-2.1.0"},
       1,
       "instalação do app não terminou; versão bloqueada"},
      // Another dpkg or apt held the lock, say: the version is tried again at an hourly check.
      {"dpkg failed with status 2",
       "2.1.0",
       "2.0.0",
       "2",
       true,
       false,
       {},
       1,
       "dpkg falhou com status 2; a instalação do app é tentada de novo na verificação de hora "
       "em hora"},
      {"dpkg failed with status 2 a third time",
       "2.1.0\n3",
       "2.0.0",
       "2",
       true,
       false,
       {"app-2.1.0"},
       1,
       "instalação do app não terminou; versão bloqueada"},
      {"dpkg killed",
       "2.1.0",
       "2.0.0",
       "KILL",
       true,
       false,
       {"app-2.1.0"},
       1,
       "instalação do app não terminou; versão bloqueada"},
      {"no pending update", std::nullopt, "2.1.0", std::nullopt, true, false, {}, 0, std::nullopt},
      {"no tray program beside the agent",
       "2.1.0",
       "2.1.0",
       std::nullopt,
       false,
       false,
       {},
       0,
       std::nullopt},
      {"nobody at the console",
       "2.1.0",
       "2.1.0",
       std::nullopt,
       true,
       true,
       {},
       1,
       "não reabriu a bandeja; ela volta no próximo login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data_dir = dir / "data";
    // The first line of the mark is the version. In "2.1.0\n3" the next line carries the attempt
    // count, which together with status 2 makes this the third attempt, and that blocks the
    // version.
    const std::string version = c.mark ? c.mark->substr(0, c.mark->find('\n')) : "";
    if (c.mark) {
      ASSERT_TRUE(write_update_file(data_dir, "app-update-pending", *c.mark));
    }
    if (c.exit_status) {
      ASSERT_TRUE(write_update_file(data_dir, "app-install-exit-" + *c.exit_status, ""));
    }
    // The tray program is looked for beside the agent path (dir/ovra-agent); without it nothing is
    // started and nothing is logged.
    if (c.tray_beside) write_file(dir / "ovra", "#!/bin/sh\n", true);
    auto runner = std::make_shared<FakeRunner>();
    runner->answers["dpkg-query"] = output(0, c.installed);
    AppUpdateTools tools;
    tools.launch.runner = runner;
    std::vector<std::string> started;
    CaptureLogs logs;
    finish_app_update(
        data_dir, tools, dir / "ovra-agent",
        [&](const std::filesystem::path& program,
            const std::vector<std::string>& args) -> std::expected<void, std::string> {
          started.push_back(program.string() + " " + args.at(0));
          if (c.tray_fails) return std::unexpected(std::string("sem usuário"));
          return {};
        });
    // The pending mark is always removed, and so is the exit marker for the recorded status, so
    // neither is judged a second time.
    EXPECT_FALSE(std::filesystem::exists(updates_dir(data_dir) / "app-update-pending"));
    EXPECT_EQ(read_blocked_versions(data_dir), c.blocked);
    if (c.mark) {
      EXPECT_FALSE(std::filesystem::exists(updates_dir(data_dir) /
                                           ("app-install-exit-" + c.exit_status.value_or(""))));
    }
    EXPECT_EQ(started.size(), static_cast<std::size_t>(c.tray_starts));
    if (!started.empty()) {
      EXPECT_EQ(started[0], (dir / "ovra").string() + " --tray");
    }
    const auto events = logs.events();
    if (c.log) {
      // With a mark whose version differs from the installed one, one more event is logged besides
      // the outcome line, giving two; otherwise only one.
      EXPECT_EQ(events.size(), c.mark && c.installed != version ? 2u : 1u);
      EXPECT_NE(std::find_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.message == *c.log; }),
                events.end());
    } else {
      EXPECT_THAT(events, IsEmpty());
    }
  }
}

// Console source that always reports the same user, or none.
class FixedConsole final : public ConsoleSessionSource {
 public:
  explicit FixedConsole(std::optional<std::string> user) : user_(std::move(user)) {}
  std::optional<std::string> console_user() override { return user_; }

 private:
  std::optional<std::string> user_;
};

TEST(SpawnInConsoleSession, RunsInTheConsoleUsersOwnServiceManager) {
  // The real current user's name, so that the --machine value has the shape of a real login; the
  // runner is still fake.
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  auto runner = std::make_shared<FakeRunner>();
  ConsoleSpawnSettings settings{.systemd_run = "/fake/systemd-run", .runner = runner.get()};
  FixedConsole console(me->pw_name);
  ASSERT_TRUE(spawn_in_console_session(console, settings, "/opt/ovra/ovra", {"--tray"}));
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].program, "/fake/systemd-run");
  // No display or bus of the service's guessing: the user's manager has the session's own.
  EXPECT_THAT(runner->calls[0].args,
              ElementsAre("--user", "--machine=" + std::string(me->pw_name) + "@.host",
                          "--no-block", "--collect", "--quiet", "--", "/opt/ovra/ovra", "--tray"));

  // Without a console user the spawn fails with the prefixed error and makes no second call.
  FixedConsole nobody(std::nullopt);
  const auto refused = spawn_in_console_session(nobody, settings, "/opt/ovra/ovra", {"--tray"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("sem usuário no console: ")) << refused.error();
  EXPECT_EQ(runner->calls.size(), 1u);
}

}  // namespace
}  // namespace ovra::infrastructure
