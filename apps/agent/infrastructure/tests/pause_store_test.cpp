/*
 * Tests the file-backed pause store. save writes one compact JSON line, load gives no pause for an
 * absent or unreadable file, and clear removes only a regular file. A failed save keeps the
 * previous file and leaves no temporary beside it. Each test builds the store on the fixture
 * folder's pause file path and checks that folder's listing through names().
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ovra/infrastructure/pause/file_pause_store.hpp"
#include "store_fixture.hpp"

namespace ovra::infrastructure {
namespace {

using domain::Pause;

// Lowers the largest file size this process may write, for the lifetime of the object.
class FileSizeLimit {
 public:
  // The current limits are read before anything changes so the destructor can put them back.
  // SIGXFSZ is ignored because its default action ends the process when a write passes
  // RLIMIT_FSIZE; ignored, the write fails with EFBIG instead. Only the soft limit is lowered, so
  // raising it again needs no privilege.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Copies are forbidden: each copy's destructor would restore the limit and the handler once
  // more.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

class PauseStoreTest : public testing::StoreTest {
 protected:
  std::filesystem::path file() const { return pause_file_path(dir_); }
};

TEST_F(PauseStoreTest, SaveWritesTheCompactLineAndLoadReadsItBack) {
  FilePauseStore store(file());
  // The store's file is always named pause.json inside the given folder.
  EXPECT_EQ(file(), dir_ / "pause.json");
  EXPECT_FALSE(store.load().has_value());

  ASSERT_TRUE(store.save(Pause{true, std::nullopt}).has_value());
  EXPECT_EQ(slurp(file()), R"({"paused":true})");
  EXPECT_EQ(store.load(), (Pause{true, std::nullopt}));

  // A deadline adds the until_unix key after paused, still with no spaces.
  ASSERT_TRUE(store.save(Pause{true, 1714557600}).has_value());
  EXPECT_EQ(slurp(file()), R"({"paused":true,"until_unix":1714557600})");
  EXPECT_EQ(store.load(), (Pause{true, 1714557600}));
  // Two saves leave only the target in the folder, so no temporary file survives a successful
  // save.
  EXPECT_EQ(names(), std::vector<std::string>{"pause.json"});

  store.clear();
  EXPECT_FALSE(std::filesystem::exists(file()));
  store.clear();  // nothing to clear: no error, nothing happens
  EXPECT_FALSE(store.load().has_value());
}

TEST_F(PauseStoreTest, UnreadableFilesLoadAsNoPause) {
  FilePauseStore store(file());
  // Unknown keys and a null until_unix are ignored. A missing or non-boolean paused, truncated
  // JSON, bytes that are not text, and an empty file all load as no pause rather than an error.
  const std::vector<std::pair<std::string, std::optional<Pause>>> cases = {
      {R"({"paused":true,"until_unix":null})", Pause{true, std::nullopt}},
      {R"({"paused":true,"by":"operador"})", Pause{true, std::nullopt}},
      {R"({"until_unix":5})", std::nullopt},
      {R"({"paused":"yes"})", std::nullopt},
      {R"({"paused":tr)", std::nullopt},  // half written
      {"\xFF\xFE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    put(file(), text);
    EXPECT_EQ(store.load(), expected) << text;
  }
  std::filesystem::remove(file());
  // A directory standing where the file should be loads as no pause.
  std::filesystem::create_directory(file());
  EXPECT_FALSE(store.load().has_value());
  store.clear();  // a folder is not removed, and nothing is reported
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(PauseStoreTest, FailedSaveKeepsThePreviousPauseAndNoTemporaryFile) {
  FilePauseStore store(file());
  ASSERT_TRUE(store.save(Pause{true, 100}).has_value());
  {
    // Files may grow to 10 bytes only: the write of the new line fails half-way.
    const FileSizeLimit limit(10);
    // The new line is 39 bytes and the limit is 10, so writing the temporary fails partway. The
    // old 32-byte file is never grown, so the limit does not touch it.
    auto too_big = store.save(Pause{true, 1714557600});
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().kind, domain::IoErrorKind::FileTooLarge);
  }
  // The limit is back to normal here, and the earlier pause is still what loads.
  EXPECT_EQ(store.load(), (Pause{true, 100}));
  EXPECT_EQ(names(), std::vector<std::string>{"pause.json"});

  // A folder in the file's place.
  std::filesystem::create_directories(dir_ / "sub" / "pause.json");
  // Saving onto a directory fails, and the single entry left in sub shows no temporary was left
  // behind.
  FilePauseStore onto_dir(pause_file_path(dir_ / "sub"));
  EXPECT_FALSE(onto_dir.save(Pause{true, std::nullopt}).has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"), {}), 1);

  // A parent folder that does not exist makes the save fail at file creation, and the error text
  // carries the "criar " prefix.
  FilePauseStore nowhere(dir_ / "missing" / "pause.json");
  auto missing = nowhere.save(Pause{true, std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("criar "), std::string::npos);
}

}  // namespace
}  // namespace ovra::infrastructure
