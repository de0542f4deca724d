/*
 * Tests the helpers that keep state in the updates folder under a data directory: pruning staged
 * agent programs, the rollback list of blocked versions, the health mark, the last-update record
 * and the check that accepts or refuses a release. Each test gets a fresh TempDir from the
 * fixture, and updates() creates the updates folder only when called, so tests that need a missing
 * folder call the functions under test before touching updates(). In every case shown, reading is
 * strict: text that is not exactly the expected JSON shape reads as empty or absent. Writers
 * report failure with a bool instead.
 */
#include "ovra/infrastructure/update/update_files.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace ovra::infrastructure {
namespace {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class UpdateFiles : public ::testing::Test {
 protected:
  // Safe to call repeatedly: create_directories succeeds on a folder that already exists, so each
  // call returns the same path.
  std::filesystem::path updates() {
    std::filesystem::create_directories(updates_dir(dir_.path()));
    return updates_dir(dir_.path());
  }
  TempDir dir_;
};

// Pruning against the running version 0.3.15 deletes files named "ovra-agent-" plus a version not
// above it, such as 0.3.14, 0.3.15 and 0.3.1.exe.exe. It keeps newer ones (0.3.16, 1.0.0), names
// that are not of that shape (capitalised, "-beta", "latest", other prefixes) and any directory,
// even one whose name holds an older version.
TEST_F(UpdateFiles, PruningDeletesStagedProgramsThatAreNotNewer) {
  const auto folder = updates();
  const std::vector<std::pair<std::string, bool>> files = {
      {"ovra-agent-0.3.14", false},        {"ovra-agent-0.3.15", false},
      {"ovra-agent-0.3.16", true},         {"ovra-agent-latest", true},
      {"ovra-agent-0.3.1.exe.exe", false},  // an extension, however often, is not the version
      {"Ovra-agent-0.3.1", true},          {"ovra-agent-0.3.16-beta", true},
      {"ovra-agent-1.0.0", true},          {"rollback.json", true},
      {"ovra-setup-0.3.1.deb", true},
  };
  // Every entry is written as a plain file; the bool says only whether pruning must leave it.
  for (const auto& [name, kept] : files) write_file(folder / name, "x");
  std::filesystem::create_directory(folder / "ovra-agent-0.1.0");  // not a file: left alone

  prune_staged(dir_.path(), "0.3.15");

  // The directory is expected to survive, so the list of survivors starts with it.
  std::vector<std::string> expected{"ovra-agent-0.1.0"};
  for (const auto& [name, kept] : files) {
    if (kept) expected.push_back(name);
  }
  // Sorted so the expectation does not depend on the order of the table above.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  // A data directory without an updates folder must neither throw nor fail the test.
  prune_staged(dir_ / "nowhere", "0.3.15");  // no folder: nothing to do, nothing said
}

// Only a JSON array made entirely of strings reads as a list, with surrounding whitespace allowed.
// An object, a number among the strings, trailing text, non-JSON text and empty text all read as
// an empty list. block_version then appends in order, ignores a duplicate and writes the file with
// mode 0600.
TEST_F(UpdateFiles, BlockedVersionsReadStrictlyAndOnlyGrow) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"[]", {}},
      {"[\"0.3.16\",\"app-0.3.16\"]", {"0.3.16", "app-0.3.16"}},
      {" [\"0.3.16\"] \n", {"0.3.16"}},
      {"{\"0.3.16\":true}", {}},
      {"not json", {}},
      {"[\"0.3.16\",1]", {}},
      {"[\"0.3.16\"] x", {}},
      {"", {}},
  };
  for (const auto& [text, list] : cases) {
    SCOPED_TRACE(text);
    // Each case overwrites the same file; updates() keeps the folder in place between cases.
    write_file(updates() / "rollback.json", text);
    EXPECT_EQ(read_blocked_versions(dir_.path()), list);
  }

  // A malformed list is replaced by one that holds the new entry alone.
  write_file(updates() / "rollback.json", "{\"x\":1}");
  // The object is not a list, so the first block writes a list holding only "0.3.16".
  ASSERT_TRUE(block_version(dir_.path(), "0.3.16"));
  EXPECT_EQ(read_file(updates() / "rollback.json"), "[\"0.3.16\"]");
  ASSERT_TRUE(block_version(dir_.path(), "app-0.3.17"));
  // Blocking "0.3.16" again leaves the list at its two entries, as the next check shows.
  ASSERT_TRUE(block_version(dir_.path(), "0.3.16"));
  EXPECT_EQ(read_file(updates() / "rollback.json"), "[\"0.3.16\",\"app-0.3.17\"]");
  EXPECT_EQ(testing::mode_of(updates() / "rollback.json"), 0600u);
}

// No call to updates() here: the folder and the list are both missing, and block_version must
// create data/updates itself.
TEST_F(UpdateFiles, BlockingCreatesTheFolderAndAMissingListReadsEmpty) {
  EXPECT_TRUE(read_blocked_versions(dir_.path()).empty());
  ASSERT_TRUE(block_version(dir_ / "data", "0.4.0"));
  EXPECT_EQ(read_file(dir_ / "data" / "updates" / "rollback.json"), "[\"0.4.0\"]");
}

// Two threads each add 40 distinct entries (a0 to a39, b0 to b39). All 80 must be in the list, so
// no read-modify-write of the file may overwrite the other thread's entry.
TEST_F(UpdateFiles, WritersBlockingAtOnceLoseNoEntry) {
  constexpr int kEach = 40;
  auto writer = [this](char side) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(block_version(dir_.path(), std::string(1, side) + std::to_string(i)));
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(read_blocked_versions(dir_.path()).size(), 2u * kEach);
}

// The file is compared with the timestamp read back, not the one passed in, so the test only
// requires it to end with "Z".
TEST_F(UpdateFiles, HealthMarkRoundTripAndStrictReading) {
  // Creates the updates folder.
  ASSERT_TRUE(write_health(dir_ / "fresh", Health{"0.3.15", "2026-01-01T00:00:00Z"}));
  const auto mark = read_health(dir_ / "fresh");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->version, "0.3.15");
  EXPECT_EQ(read_file(dir_ / "fresh" / "updates" / "health.json"),
            "{\"version\":\"0.3.15\",\"at\":\"" + mark->at + "\"}");
  EXPECT_TRUE(mark->at.ends_with("Z")) << mark->at;

  // Key order and extra members do not matter. A missing "at", a non-string version, a repeated
  // key or non-JSON text each read as nullopt.
  const std::vector<std::pair<std::string, std::optional<Health>>> cases = {
      {"{\"version\":\"0.4.0\",\"at\":\"t\"}", Health{"0.4.0", "t"}},
      {"{\"at\":\"t\",\"extra\":[1],\"version\":\"0.4.0\"}", Health{"0.4.0", "t"}},
      {"{\"version\":\"0.4.0\"}", std::nullopt},
      {"{\"version\":4,\"at\":\"t\"}", std::nullopt},
      {"{\"version\":\"0.4.0\",\"version\":\"0.4.1\",\"at\":\"t\"}", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    write_file(updates() / "health.json", text);
    EXPECT_EQ(read_health(dir_.path()), expected);
  }
  std::filesystem::remove(updates() / "health.json");
  EXPECT_EQ(read_health(dir_.path()), std::nullopt);
}

// A regular file stands where the data directory should be, so the updates folder cannot be
// created. Both writers return false, and the file keeps its content.
TEST_F(UpdateFiles, AFailedWriteLeavesNothingBehind) {
  write_file(dir_ / "file", "not a folder");
  EXPECT_FALSE(block_version(dir_ / "file", "0.4.0"));
  EXPECT_FALSE(write_health(dir_ / "file", Health{"0.3.15", "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(read_file(dir_ / "file"), "not a folder");
}

// The list blocks "app-0.3.16" and "0.3.17". A release is accepted only if its platform is exactly
// "linux-x64", its version is strictly above 0.3.15 and not blocked, and its version text is bare
// digits and dots with no padding, leading zeros, sign or suffix. Blocking "app-0.3.16" does not
// block "0.3.16".
TEST_F(UpdateFiles, ReleasesAcceptedOnlyForThisPlatformNewerAndNotBlocked) {
  write_file(updates() / "rollback.json", "[\"app-0.3.16\",\"0.3.17\"]");
  struct Case {
    std::string version;
    std::string platform;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"0.3.16", "linux-x64", true},
      {"0.3.16", "Linux-x64", false},
      {"0.3.16", "linux-x64 ", false},
      {"0.3.15", "linux-x64", false},
      {"0.3.14", "linux-x64", false},
      {"0.3.16-beta", "linux-x64", false},
      {"0.3.17", "linux-x64", false},
      {"1.0.0", "linux-x64", true},
      {"0.3.16", "windows-x64", false},
      // Newer once trimmed, but not the text the new program reports of itself.
      {" 0.3.16", "linux-x64", false},
      {"0.3.16\n", "linux-x64", false},
      {"00.3.16", "linux-x64", false},
      {"0.03.16", "linux-x64", false},
      {"+0.3.16", "linux-x64", false},
      {"0.3.16 ", "linux-x64", false},
      {"0.3.160", "linux-x64", true},
      {"10.0.0", "linux-x64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.platform);
    // Only version and platform vary; the other fields are fixed text.
    domain::Release release{c.version, c.platform, "u", "s", "g", {}, {}};
    EXPECT_EQ(accepts_release(dir_.path(), release, "0.3.15", "linux-x64"), c.accepted);
  }
}

// Keys come out in alphabetical order. An empty outcome gives reason null and result "applied". An
// outcome carrying a reason gives "rolled_back" with the reason's quotes escaped and its non-ASCII
// letters kept as they are.
TEST_F(UpdateFiles, LastUpdateRecordKeepsItsKeyOrder) {
  EXPECT_EQ(last_update_json("2026-01-01T00:00:00Z", "0.3.15", "0.4.0", {}),
            "{\"at\":\"2026-01-01T00:00:00Z\",\"from\":\"0.3.15\",\"reason\":null,"
            "\"result\":\"applied\",\"to\":\"0.4.0\"}");
  EXPECT_EQ(last_update_json("t", "0.3.15", "0.4.0", ApplyOutcome{"versão \"x\" não registrou"}),
            "{\"at\":\"t\",\"from\":\"0.3.15\",\"reason\":\"versão \\\"x\\\" não registrou\","
            "\"result\":\"rolled_back\",\"to\":\"0.4.0\"}");
  // The writer creates data/updates on its own and writes the same text as last_update_json.
  write_last_update(dir_ / "data", "2026-01-01T00:00:00Z", "0.3.15", "0.4.0", {});
  EXPECT_EQ(read_file(dir_ / "data" / "updates" / "last-update.json"),
            "{\"at\":\"2026-01-01T00:00:00Z\",\"from\":\"0.3.15\",\"reason\":null,"
            "\"result\":\"applied\",\"to\":\"0.4.0\"}");
  write_file(dir_ / "file", "");
  // Returns nothing; the only check is that a failed write neither throws nor aborts.
  write_last_update(dir_ / "file", "t", "0.3.15", "0.4.0", {});  // fails quietly
}

}  // namespace
}  // namespace ovra::infrastructure
