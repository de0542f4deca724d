#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ovra/domain/job_json.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "store_fixture.hpp"

namespace ovra::infrastructure {
namespace {

using domain::IoErrorKind;
using domain::Job;
using domain::JobFormat;
using domain::QueuedJob;

Job make_job(std::string id) {
  return Job{std::move(id), "Zebra ZD220", JobFormat::Zpl, 2, "https://cdn.example/c/1",
             std::nullopt};
}

constexpr std::string_view kPendingFile = R"({
  "job": {
    "id": "j-1",
    "printer_system_name": "Zebra ZD220",
    "format": "zpl",
    "copies": 2,
    "content_url": "https://cdn.example/c/1",
    "title": null
  },
  "attempts": 0,
  "received_at": "2024-05-01T10:00:00Z",
  "outcome": null
})";

constexpr std::string_view kFailedFile = R"({
  "job": {
    "id": "j-1",
    "printer_system_name": "Zebra ZD220",
    "format": "zpl",
    "copies": 2,
    "content_url": "https://cdn.example/c/1",
    "title": "Etiqueta ção"
  },
  "attempts": 3,
  "received_at": "2024-05-01T10:00:00Z",
  "outcome": {
    "status": "failed",
    "error": {
      "code": "timeout",
      "message": "sem \"resposta\""
    },
    "retryable": true
  }
})";

class QueueStoreTest : public testing::StoreTest {
 protected:
  FileQueueStore store() { return FileQueueStore(dir_); }
};

TEST(SanitizeFileName, KeepsAsciiAlnumAndDashOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Job-42", "Job-42"},
      {"a.b", "a_b"},
      {"a_b", "a_b"},
      {"a b/c\\d", "a_b_c_d"},
      {"ação", "a__o"},               // two-byte letters: one "_" each
      {"印刷", "__"},                 // three-byte letters
      {"x\xF0\x9F\x96\xA8y", "x_y"},  // a four-byte character
      {"..", "__"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(sanitize_file_name(id), name) << id;
}

TEST(EntryFileName, PlainIdsKeepTheirNameEveryOtherIdIsHashed) {
  // SHA-256 of "a.b" and of the empty text.
  const std::string dotted = "~2e7336dc8eba87ef472df568c35482abf2575dc3e5eac0c5c62b8ffaeac2c934";
  const std::string empty = "~e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Job-42", "Job-42"},
      {"0b5e6a4e-55c1-4d1c-9a70-2d1f0c1f7e11", "0b5e6a4e-55c1-4d1c-9a70-2d1f0c1f7e11"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {"a.b", dotted},
      {"", empty},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(entry_file_name(id), name) << id;
  const std::string long_name = entry_file_name(std::string(201, 'a'));
  EXPECT_EQ(long_name.size(), 65u);
  EXPECT_EQ(long_name.front(), '~');
  EXPECT_EQ(queue_file_path("/q", "a.b"), std::filesystem::path("/q/" + dotted + ".json"));
}

TEST_F(QueueStoreTest, InsertWritesTheQueueFileAndSaveReplacesIt) {
  auto s = store();
  auto inserted = s.insert(make_job("j-1"), "2024-05-01T10:00:00Z");
  ASSERT_TRUE(inserted.has_value());
  ASSERT_TRUE(inserted->has_value());
  EXPECT_EQ((*inserted)->attempts, 0u);
  EXPECT_FALSE((*inserted)->outcome.has_value());
  EXPECT_EQ(slurp(dir_ / "j-1.json"), kPendingFile);
  EXPECT_EQ(std::filesystem::status(dir_ / "j-1.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(s.contains("j-1"));

  QueuedJob entry = **inserted;
  entry.job.title = "Etiqueta ção";
  entry.attempts = 3;
  entry.outcome = domain::OutcomeFailed{{domain::ErrorCode::Timeout, "sem \"resposta\""}, true};
  ASSERT_TRUE(s.save(entry).has_value());
  EXPECT_EQ(slurp(dir_ / "j-1.json"), kFailedFile);
  EXPECT_EQ(names(), std::vector<std::string>{"j-1.json"});  // no temporary file left

  auto got = s.get("j-1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, entry);

  ASSERT_TRUE(s.remove("j-1").has_value());
  EXPECT_FALSE(s.contains("j-1"));
  auto gone = s.get("j-1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(s.remove("never-stored").has_value());
}

TEST_F(QueueStoreTest, AnEntryOfTheJobOrAnUnreadableFileMakesInsertADuplicate) {
  auto s = store();
  // The job's own entry, garbage, a folder: a duplicate, and the file stays as it is.
  put(dir_ / "j-1.json", kPendingFile);
  put(dir_ / "garbage.json", "{not json");
  std::filesystem::create_directory(dir_ / "folder.json");
  for (const char* id : {"j-1", "garbage", "folder"}) {
    const auto before = std::filesystem::is_directory(dir_ / (std::string(id) + ".json"))
                            ? std::string()
                            : slurp(dir_ / (std::string(id) + ".json"));
    auto result = s.insert(make_job(id), "2024-05-01T10:00:00Z");
    ASSERT_TRUE(result.has_value()) << id;
    EXPECT_FALSE(result->has_value()) << id;
    if (!before.empty()) {
      EXPECT_EQ(slurp(dir_ / (std::string(id) + ".json")), before) << id;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder.json"));

  // Another job's entry under the name is not this job: an error, so that the caller goes on
  // with the job rather than dropping it, and the file stays.
  put(dir_ / "other.json", kPendingFile);
  auto other = s.insert(make_job("other"), "2024-05-01T10:00:00Z");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(dir_ / "other.json"), kPendingFile);
}

// Ids that the earlier naming gave one file name: each is a job of its own, kept, found, listed
// and removed apart from the other.
TEST_F(QueueStoreTest, IdsThatOnceSharedAFileNameAreStoredApart) {
  // Replaced ASCII, letters of two, three and four bytes against "_", the underscore itself.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a.b", "a_b"},   {"a b", "a/b"}, {"a\\b", "a:b"},
      {"ação", "a__o"}, {"印刷", "__"}, {"x\xF0\x9F\x96\xA8y", "x_y"},
      {"..", "__"},     {"_", "é"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " / " + second);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    auto s = store();
    auto one = s.insert(make_job(first), "t1");
    auto two = s.insert(make_job(second), "t2");
    ASSERT_TRUE(one.has_value() && one->has_value());
    ASSERT_TRUE(two.has_value() && two->has_value()) << "taken for a duplicate";
    auto listed = s.list();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).job.id, first);
    EXPECT_EQ(listed->at(1).job.id, second);

    QueuedJob done = **two;
    domain::mark_done(done);
    ASSERT_TRUE(s.save(done).has_value());
    auto got = s.get(first);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, **one);
    ASSERT_TRUE(s.remove(first).has_value());
    auto kept = s.get(second);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ(**kept, done);
    EXPECT_FALSE(s.contains(first));
    EXPECT_TRUE(s.contains(second));
  }
}

// Jobs that came together: each file complete and in place before the one flush of the folder;
// a duplicate (held already, or twice in the batch) is told as such, and flushed as well.
TEST_F(QueueStoreTest, InsertAllFlushesTheFolderOnceWithEveryEntryInPlace) {
  std::vector<std::vector<std::string>> flushed;  // the folder's names at each flush
  std::optional<domain::IoError> failure;
  FileQueueStore s(dir_, {}, [&](const std::filesystem::path& folder) {
    EXPECT_EQ(folder, dir_);
    flushed.push_back(names());
    if (failure) return std::expected<void, domain::IoError>(std::unexpected(*failure));
    return std::expected<void, domain::IoError>();
  });
  ASSERT_TRUE(s.insert(make_job("held"), "2024-05-01T09:00:00Z").value().has_value());
  flushed.clear();
  std::vector<application::NewEntry> batch;
  for (const char* id : {"b-1", "held", "b-1", "b-2"}) {
    batch.push_back({make_job(id), "2024-05-01T10:00:00Z"});
  }
  auto inserted = s.insert_all(batch);
  EXPECT_FALSE(inserted.flush_error.has_value());
  ASSERT_EQ(inserted.results.size(), batch.size());
  const std::vector<bool> stored = {true, false, false, true};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE(inserted.results[i].has_value()) << i;
    EXPECT_EQ(inserted.results[i]->has_value(), stored[i]) << i;
    if (stored[i]) {
      EXPECT_EQ((*inserted.results[i])->job.id, batch[i].job.id);
    }
  }
  const std::vector<std::string> all = {"b-1.json", "b-2.json", "held.json"};
  EXPECT_EQ(flushed, std::vector<std::vector<std::string>>{all}) << "one flush, all in place";

  // Nothing new: flushed all the same, since an entry found held may be one whose flush failed.
  EXPECT_FALSE(s.insert_all(batch).results.front().value().has_value());
  EXPECT_EQ(flushed.size(), 2u);

  // A failed flush leaves the entries in place, and says so; one insert fails with it.
  failure = domain::IoError::from_errno(EIO);
  std::vector<application::NewEntry> next = {{make_job("c-1"), "t"}, {make_job("c-2"), "t"}};
  auto unflushed = s.insert_all(next);
  ASSERT_TRUE(unflushed.flush_error.has_value());
  EXPECT_EQ(unflushed.flush_error->os_error, EIO);
  EXPECT_TRUE(unflushed.results.at(0).value().has_value());
  EXPECT_TRUE(unflushed.results.at(1).value().has_value());
  EXPECT_TRUE(s.contains("c-1") && s.contains("c-2"));
  auto single = s.insert(make_job("c-3"), "t");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().os_error, EIO);
  // Found held, and its folder not flushed: said too.
  std::vector<application::NewEntry> again = {{make_job("c-1"), "t"}};
  auto held_again = s.insert_all(again);
  EXPECT_FALSE(held_again.results.at(0).value().has_value());
  ASSERT_TRUE(held_again.flush_error.has_value());
  EXPECT_EQ(held_again.flush_error->os_error, EIO);
}

TEST_F(QueueStoreTest, AJobWithAnEmptyIdIsListedLikeAnyOther) {
  auto s = store();
  ASSERT_TRUE(s.insert(make_job(""), "t")->has_value());
  auto listed = s.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().job.id, "");
  EXPECT_TRUE(s.get("")->has_value());
}

// A queue folder an earlier version wrote, with ids its naming changed: every entry is listed
// once, a job offered again is a duplicate, and each entry is saved and removed where it lies.
TEST_F(QueueStoreTest, EntriesUnderTheEarlierNamesStayTheirJobs) {
  const auto entry_text = [](const std::string& id, bool done) {
    QueuedJob entry{make_job(id), 0, "2024-05-01T10:00:00Z", std::nullopt};
    if (done) domain::mark_done(entry);
    return domain::write_queued_job(entry);
  };
  put(dir_ / "a_b.json", entry_text("a.b", false));
  put(dir_ / "a__o.json", entry_text("ação", true));
  put(dir_ / "j-1.json", entry_text("j-1", false));
  auto s = store();

  auto listed = s.list();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a.b", "ação", "j-1"}));
  for (const char* id : {"a.b", "ação", "j-1"}) {
    auto again = s.insert(make_job(id), "t");
    ASSERT_TRUE(again.has_value()) << id;
    EXPECT_FALSE(again->has_value()) << id;
    EXPECT_TRUE(s.contains(id)) << id;
  }

  QueuedJob printed = **s.get("a.b");
  domain::mark_done(printed);
  ASSERT_TRUE(s.save(printed).has_value());
  EXPECT_EQ(slurp(dir_ / "a_b.json"), domain::write_queued_job(printed));
  // The id the earlier name also stood for is a job of its own.
  ASSERT_TRUE(s.insert(make_job("a_b"), "t")->has_value());
  EXPECT_EQ(**s.get("a.b"), printed);
  EXPECT_EQ(names().size(), 4u);

  for (const char* id : {"a.b", "ação", "j-1"}) ASSERT_TRUE(s.remove(id).has_value()) << id;
  EXPECT_EQ(names(), std::vector<std::string>{entry_file_name("a_b") + ".json"});
  // Once gone, a job is stored under its own name.
  ASSERT_TRUE(s.insert(make_job("a.b"), "t")->has_value());
  EXPECT_TRUE(std::filesystem::exists(queue_file_path(dir_, "a.b")));
}

// With no file descriptor to spare, the earlier file of a job cannot be read to tell whose it
// is: a remove that then went for the job's own name would report success and leave the entry
// to be replayed after a restart.
TEST_F(QueueStoreTest, ARemoveThatCannotReadTheEarlierFileFailsAndLeavesIt) {
  QueuedJob entry{make_job("a.b"), 0, "2024-05-01T10:00:00Z", std::nullopt};
  put(dir_ / "a_b.json", domain::write_queued_job(entry));
  auto s = store();

  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  ::close(spare);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(spare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto removed = s.remove("a.b");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, IoErrorKind::TooManyOpenFiles);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a_b.json"));
  ASSERT_TRUE(s.remove("a.b").has_value());
  EXPECT_TRUE(names().empty());
}

TEST_F(QueueStoreTest, ListSkipsForeignAndDamagedFilesWithOneWarningEach) {
  auto s = store();
  ASSERT_TRUE(s.insert(make_job("good"), "2024-05-01T10:00:00Z")->has_value());
  put(dir_ / "good.json.tmp", "{leftover");
  put(dir_ / "upper.JSON", kPendingFile);
  put(dir_ / "notes.txt", "hello");
  put(dir_ / "damaged.json", R"({"job": {"id": "d")");  // truncated
  put(dir_ / "foreign.json", R"({"attempts": 1})");     // another record
  std::filesystem::create_directory(dir_ / "dir.json");

  for (int pass = 0; pass < 2; ++pass) {
    log::testing::CaptureLogs logs;
    auto listed = s.list();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().job.id, "good");
    std::vector<std::string> skipped;
    for (const auto& e : logs.events()) {
      if (e.message != "entrada da fila ilegível; ignorando") continue;
      EXPECT_EQ(e.level, log::Level::warn);
      EXPECT_EQ(e.target, "ovra_infrastructure::queue");
      EXPECT_FALSE(e.field("error").value_or("").empty());
      skipped.push_back(std::filesystem::path(e.field("path").value_or("")).filename());
    }
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"damaged.json", "dir.json", "foreign.json"}));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "damaged.json"));
  EXPECT_EQ(queue_pending_count(dir_), 1u);
}

TEST_F(QueueStoreTest, ListSortsByReceivedAtThenIdAsBytes) {
  auto s = store();
  ASSERT_TRUE(s.insert(make_job("b"), "2024-05-01T10:00:01Z")->has_value());
  ASSERT_TRUE(s.insert(make_job("a"), "2024-05-01T10:00:01Z")->has_value());
  ASSERT_TRUE(s.insert(make_job("z"), "2024-05-01T10:00:00.5Z")->has_value());
  ASSERT_TRUE(s.insert(make_job("B"), "2024-05-01T10:00:01Z")->has_value());
  auto listed = s.list();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.job.id);
  // "10:00:00.5Z" sorts below "10:00:01Z" as text; "B" (0x42) before "a" (0x61).
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "B", "a", "b"}));
}

TEST_F(QueueStoreTest, PendingCountCountsFinishedEntriesAndIsZeroWithoutFolder) {
  EXPECT_EQ(queue_pending_count(dir_ / "missing"), 0u);
  auto s = store();
  ASSERT_TRUE(s.insert(make_job("p"), "t")->has_value());
  auto done = s.insert(make_job("d"), "t");
  ASSERT_TRUE(done.has_value() && done->has_value());
  domain::mark_done(**done);
  ASSERT_TRUE(s.save(**done).has_value());
  EXPECT_EQ(queue_pending_count(dir_), 2u);
}

TEST_F(QueueStoreTest, ReadFailuresAreErrorsNotMissingEntries) {
  auto s = store();
  put(dir_ / "bad.json", "{\"job\": 1}");
  auto bad = s.get("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(bad.error().to_string().find("line"), std::string::npos);

  put(dir_ / "trail.json", std::string(kPendingFile) + " x");
  EXPECT_FALSE(s.get("trail").has_value());
  ASSERT_TRUE(s.insert(make_job("spaces"), "t")->has_value());
  put(dir_ / "spaces.json", slurp(dir_ / "spaces.json") + " \n\t");
  auto spaced = s.get("spaces");
  ASSERT_TRUE(spaced.has_value() && spaced->has_value());

  std::filesystem::create_directory(dir_ / "dir.json");
  auto dir = s.get("dir");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, IoErrorKind::IsADirectory);

  auto missing = FileQueueStore(dir_ / "missing").list();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST_F(QueueStoreTest, FailedWritesKeepThePreviousEntryAndLeaveNoTemporaryFile) {
  auto s = store();
  auto entry = s.insert(make_job("j-1"), "2024-05-01T10:00:00Z");
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  QueuedJob changed = **entry;
  domain::mark_done(changed);

  // The disk fills up half-way through the temporary file.
  {
    const testing::FileSizeLimit limit(16);
    auto full = s.save(changed);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, IoErrorKind::FileTooLarge);
  }
  EXPECT_EQ(slurp(dir_ / "j-1.json"), kPendingFile);
  EXPECT_EQ(names(), std::vector<std::string>{"j-1.json"});

  // A link left at the temporary name the next write draws is never written through.
  FileQueueStore nonced(dir_, [n = std::uint64_t{0x7a}]() mutable { return n++; });
  const auto planted = dir_ / ".j-1.json.7a.tmp";
  put(dir_ / "outside.txt", "untouched");
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), planted.c_str()), 0);
  ASSERT_TRUE(nonced.save(changed).has_value());
  EXPECT_EQ(slurp(dir_ / "outside.txt"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "j-1.json"));
  EXPECT_EQ(**s.get("j-1"), changed);
  std::filesystem::remove(dir_ / "outside.txt");
  std::filesystem::remove(planted);
  ASSERT_TRUE(s.save(**entry).has_value());

  // A folder in the entry's place: the rename fails.
  std::filesystem::create_directory(dir_ / "k.json");
  auto onto_dir = s.save(QueuedJob{make_job("k"), 0, "t", std::nullopt});
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().kind, IoErrorKind::IsADirectory);

  // A queue folder that does not exist.
  auto missing = FileQueueStore(dir_ / "missing").insert(make_job("m"), "t");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  // remove: a folder in the entry's place is an error, not success.
  EXPECT_FALSE(s.remove("k").has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"j-1.json", "k.json"}));
}

// Temporary files a crash left behind go when the store starts; only the store's own form, and
// links are removed, never followed.
TEST_F(QueueStoreTest, StaleTemporaryFilesAreRemovedWhenTheStoreStarts) {
  put(dir_ / "outside.txt", "untouched");
  put(dir_ / ".j-1.json.1f2e3d.tmp", "half");
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (dir_ / ".j-2.json.ab.tmp").c_str()), 0);
  const std::vector<std::string> kept = {
      ".j-3.json.xyz.tmp",                // not a nonce
      ".notes.txt.1.tmp",                 // not an entry's
      ".j-4.json.12345678901234567.tmp",  // longer than a nonce
      "j-5.json.tmp",
      "outside.txt",
  };
  for (const auto& name : kept) {
    if (name != "outside.txt") put(dir_ / name, "x");
  }
  std::filesystem::create_directory(dir_ / ".j-6.json.2.tmp");
  auto s = store();
  EXPECT_EQ(slurp(dir_ / "outside.txt"), "untouched");
  auto expected = kept;
  expected.push_back(".j-6.json.2.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  // Counting from another process leaves every file alone.
  put(dir_ / ".j-1.json.1f.tmp", "in flight");
  EXPECT_EQ(queue_pending_count(dir_), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".j-1.json.1f.tmp"));
}

// Inserts of one job that meet: exactly one wins and writes a whole entry, every other one sees
// a duplicate. Saves that meet each write a whole entry, the later one winning.
TEST_F(QueueStoreTest, ConcurrentInsertsOfOneJobHaveOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race-" + std::to_string(round);
    std::vector<int> won(kThreads, 0);
    std::vector<int> failed(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FileQueueStore s(dir_);
        start.arrive_and_wait();
        auto inserted = s.insert(make_job(id), "t" + std::to_string(t));
        const auto i = static_cast<std::size_t>(t);
        if (!inserted) {
          failed[i] = 1;
          start.arrive_and_drop();
          return;
        }
        won[i] = inserted->has_value() ? 1 : 0;
        start.arrive_and_wait();
        QueuedJob entry{make_job(id), static_cast<std::uint32_t>(t), "s", std::nullopt};
        if (!s.save(entry)) failed[i] = 1;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
    EXPECT_EQ(std::count(failed.begin(), failed.end(), 1), 0);
    auto got = store().get(id);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->received_at, "s");
  }
  for (const auto& name : names()) EXPECT_TRUE(name.ends_with(".json")) << name;
}

// A FIFO named like an entry must not hang the listing (and so the replay at start) or `get`.
// Should that regress, the reader blocked in open() is freed by opening the FIFO for writing,
// so the test fails instead of hanging.
TEST_F(QueueStoreTest, NonRegularEntriesAreSkippedWithoutBlocking) {
  auto s = store();
  ASSERT_TRUE(s.insert(make_job("good"), "2024-05-01T10:00:00Z")->has_value());
  const auto fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const auto within_limit = [&fifo](auto call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
    const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    done.wait();
    ADD_FAILURE() << "blocked on the FIFO";
    return decltype(done.get()){};
  };

  log::testing::CaptureLogs logs;
  const auto listed = within_limit([&s] { return s.list(); });
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().job.id, "good");
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "entrada da fila ilegível; ignorando");
  EXPECT_EQ(logs.events()[0].field("path").value_or(""), fifo.string());
  EXPECT_EQ(logs.events()[0].field("error").value_or(""), "not a regular file");

  const auto got = within_limit([&s] { return s.get("fifo"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "not a regular file");
  EXPECT_TRUE(s.remove("fifo").has_value());
}

}  // namespace
}  // namespace ovra::infrastructure
