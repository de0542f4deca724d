#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ovra/infrastructure/history/file_history_store.hpp"
#include "store_fixture.hpp"

namespace ovra::infrastructure {
namespace {

using domain::HistoryEntry;
using domain::HistoryOutcome;
using domain::IoErrorKind;

HistoryEntry entry(std::string id, HistoryOutcome outcome = HistoryOutcome::Done) {
  HistoryEntry e;
  e.job_id = std::move(id);
  e.printer = "Zebra";
  e.format = domain::JobFormat::Zpl;
  e.copies = 1;
  e.outcome = outcome;
  if (outcome == HistoryOutcome::Failed) {
    e.error_code = "timeout";
    e.message = "sem resposta";
  }
  e.attempts = 1;
  e.received_at = "2024-05-01T10:00:00Z";
  e.finished_at = "2024-05-01T10:00:05Z";
  return e;
}

std::string lines_of(const std::vector<HistoryEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += domain::history_entry_line(e) + "\n";
  return text;
}

std::vector<std::string> ids(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.job_id);
  return out;
}

std::vector<HistoryEntry> numbered(int from, int to) {
  std::vector<HistoryEntry> out;
  for (int i = from; i < to; ++i) out.push_back(entry("j" + std::to_string(i)));
  return out;
}

class HistoryStoreTest : public testing::StoreTest {
 protected:
  std::shared_ptr<FileHistoryStore> open() {
    auto store = history_store_new(dir_ / "data");
    EXPECT_TRUE(store.has_value());
    return *store;
  }
  std::filesystem::path file() const { return dir_ / "data" / "history.jsonl"; }
};

TEST_F(HistoryStoreTest, StartsEmptyAndFirstAppendCreatesTheFile) {
  auto store = open();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(store->list(10, std::nullopt)->empty());
  EXPECT_FALSE(store->find("j1")->has_value());

  const auto e = entry("j1", HistoryOutcome::Failed);
  ASSERT_TRUE(store->append(e).has_value());
  EXPECT_EQ(slurp(file()), domain::history_entry_line(e) + "\n");
  auto found = store->find("j1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, e);

  // A last line left without its line end (a write cut short, or an entry) is ended first, so
  // the new entry stays a line of its own.
  const std::string cut = domain::history_entry_line(entry("j2")).substr(0, 20);
  put(file(), lines_of({e}) + cut);
  ASSERT_TRUE(store->append(entry("j3")).has_value());
  EXPECT_EQ(slurp(file()), lines_of({e}) + cut + "\n" + lines_of({entry("j3")}));
  put(file(), lines_of({e}) + domain::history_entry_line(entry("j4")));
  ASSERT_TRUE(store->append(entry("j5")).has_value());
  EXPECT_EQ(ids(*store->list(10, std::nullopt)), (std::vector<std::string>{"j5", "j4", "j1"}));
}

TEST_F(HistoryStoreTest, TrimsToTheLastFiveHundredAfterMoreThanSixHundred) {
  auto store = open();
  put(file(), lines_of(numbered(0, 599)));
  ASSERT_TRUE(store->append(entry("j599")).has_value());
  EXPECT_EQ(slurp(file()), lines_of(numbered(0, 600)));  // 600 do not trigger it

  ASSERT_TRUE(store->append(entry("j600")).has_value());
  EXPECT_EQ(slurp(file()), lines_of(numbered(101, 601)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "history.jsonl.tmp"));
}

TEST_F(HistoryStoreTest, SkipsDamagedLinesReadsCrLfAndTrimmingDropsTheDamage) {
  auto store = open();
  std::string text = domain::history_entry_line(entry("a")) + "\r\n";
  text += "\n";  // empty line
  text += R"({"job_id":"x","title":null})"
          "\n";  // missing fields
  text += R"({"job_id":"x","title":null,"printer":"p","format":"zpl","copies":1,)"
          R"("outcome":"Done","attempts":1,"received_at":"r","finished_at":"f"})"
          "\n";
  text += "{broken\n";
  text += domain::history_entry_line(entry("b")) + " \r\n";  // trailing white space is fine
  text += domain::history_entry_line(entry("c"));            // no final line end
  put(file(), text);
  EXPECT_EQ(ids(*store->list(10, std::nullopt)), (std::vector<std::string>{"c", "b", "a"}));

  // Push past the limit: the rewrite keeps entries only.
  put(file(), text + "\n" + lines_of(numbered(0, 598)));
  ASSERT_TRUE(store->append(entry("last")).has_value());
  auto expected = numbered(0, 598);
  expected.insert(expected.begin(), {entry("a"), entry("b"), entry("c")});
  expected.push_back(entry("last"));
  expected.erase(expected.begin(), expected.end() - 500);
  EXPECT_EQ(slurp(file()), lines_of(expected));
}

// A title has no length limit: an entry far longer than one read of the file is read whole.
TEST_F(HistoryStoreTest, EntryLongerThanManyReadsIsReadWhole) {
  auto store = open();
  HistoryEntry long_one = entry("long");
  long_one.title = std::string(1 << 20, 't');
  put(file(), lines_of({entry("a"), long_one, entry("b")}));
  EXPECT_EQ(ids(*store->list(10, std::nullopt)), (std::vector<std::string>{"b", "long", "a"}));
  auto found = store->find("long");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->title, long_one.title);
}

TEST_F(HistoryStoreTest, ListFiltersNewestFirstAndFindTakesTheLatest) {
  auto store = open();
  std::vector<HistoryEntry> all;
  for (int i = 0; i < 12; ++i) {
    auto e = entry("j" + std::to_string(i), i % 2 ? HistoryOutcome::Failed : HistoryOutcome::Done);
    all.push_back(e);
  }
  auto again = entry("j3", HistoryOutcome::Canceled);
  again.finished_at = "later";
  all.push_back(again);
  put(file(), lines_of(all));

  EXPECT_TRUE(store->list(0, std::nullopt)->empty());
  EXPECT_EQ(ids(*store->list(5, HistoryOutcome::Failed)),
            (std::vector<std::string>{"j11", "j9", "j7", "j5", "j3"}));
  EXPECT_EQ(ids(*store->list(5, std::nullopt)),
            (std::vector<std::string>{"j3", "j11", "j10", "j9", "j8"}));
  EXPECT_EQ(ids(*store->list(5, HistoryOutcome::Discarded)), std::vector<std::string>{});
  auto found = store->find("j3");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->finished_at, "later");
}

TEST_F(HistoryStoreTest, LineThatIsNotUtf8EndsReadingButAppendLosesNothingAfterIt) {
  auto store = open();
  put(file(),
      lines_of(numbered(0, 300)) + "{\"job_id\":\"\xC3\x28\"}\n" + lines_of(numbered(300, 600)));
  // Reading stops at the bad line; only the printed check skips that line alone.
  EXPECT_EQ(store->list(1000, std::nullopt)->size(), 300u);
  EXPECT_FALSE(store->find("j450")->has_value());
  EXPECT_TRUE(store->printed("j450").value());

  // The trimming counts every readable entry and drops only the bad line.
  ASSERT_TRUE(store->append(entry("new")).has_value());
  auto expected = numbered(0, 600);
  expected.push_back(entry("new"));
  expected.erase(expected.begin(), expected.end() - 500);
  EXPECT_EQ(slurp(file()), lines_of(expected));
  EXPECT_TRUE(store->find("j450")->has_value());
}

TEST_F(HistoryStoreTest, FailuresAreReturnedAndKeepTheFile) {
  // A file where the data folder should be.
  put(dir_ / "plain", "x");
  EXPECT_FALSE(history_store_new(dir_ / "plain" / "data").has_value());

  // A folder in the history file's place.
  {
    FileHistoryStore store(dir_ / "folder.jsonl");
    std::filesystem::create_directory(dir_ / "folder.jsonl");
    auto appended = store.append(entry("j"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind, IoErrorKind::IsADirectory);
  }

  // A trimming that cannot write its new file leaves every line in place. Entries given in the
  // short array form are rewritten in the longer object form, so a file size limit that lets
  // the append through stops the rewrite half-way, as a full disk would.
  auto store = open();
  std::string before;
  for (int i = 0; i < 600; ++i) {
    before += "[\"j" + std::to_string(i) +
              "\",null,\"Zebra\",\"zpl\",1,\"done\",null,null,1,\"2024-05-01T10:00:00Z\","
              "\"2024-05-01T10:00:05Z\"]\n";
  }
  put(file(), before);
  const std::string line = domain::history_entry_line(entry("j600")) + "\n";
  {
    const testing::FileSizeLimit limit(before.size() + line.size());
    auto appended = store->append(entry("j600"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().kind, IoErrorKind::FileTooLarge);
  }
  EXPECT_EQ(slurp(file()), before + line);
  const auto data_names = [this] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(data_names(),
            (std::vector<std::string>{".ovra-data-dir", "history.jsonl", "printed.jsonl"}));

  // The next append trims; a link at the temporary name it draws is never followed.
  FileHistoryStore nonced(file(), [n = std::uint64_t{0x7a}]() mutable { return n++; });
  const auto temp = dir_ / "data" / ".history.jsonl.7a.tmp";
  put(dir_ / "outside", "untouched");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), temp.c_str()), 0);
  ASSERT_TRUE(nonced.append(entry("j601")).has_value());
  EXPECT_EQ(slurp(file()), lines_of(numbered(102, 602)));
  EXPECT_EQ(slurp(dir_ / "outside"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(temp));
  std::filesystem::remove(temp);
  EXPECT_EQ(data_names(),
            (std::vector<std::string>{".ovra-data-dir", "history.jsonl", "printed.jsonl"}));

  // A link in the history file's place is refused rather than appended through.
  std::filesystem::remove(file());
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), file().c_str()), 0);
  auto through_link = store->append(entry("j602"));
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, IoErrorKind::FilesystemLoop);
  EXPECT_EQ(slurp(dir_ / "outside"), "untouched");
}

// A printed job is known as printed long after the history has trimmed its line away, also to
// the next process; a failed or canceled one is not printed, and a damaged line of either file
// hides only itself.
TEST_F(HistoryStoreTest, APrintedJobStaysKnownPastTrimmingAndDamage) {
  {
    auto store = open();
    ASSERT_TRUE(store->append(entry("printed")).has_value());
    ASSERT_TRUE(store->append(entry("failed", HistoryOutcome::Failed)).has_value());
    ASSERT_TRUE(store->append(entry("canceled", HistoryOutcome::Canceled)).has_value());
    for (const auto& e : numbered(0, 600)) ASSERT_TRUE(store->append(e).has_value());
    ASSERT_FALSE(store->find("printed")->has_value()) << "trimmed away";
    EXPECT_TRUE(store->printed("printed").value());
  }
  const auto printed_file = dir_ / "data" / "printed.jsonl";
  put(printed_file, "\"a\\\"b\"\n{broken\n\"\xC3\x28\"\n" + slurp(printed_file) + "\"late\"");
  put(file(), slurp(file()) + "{\"job_id\":\"\xC3\x28\"}\n" + lines_of({entry("after")}));
  auto store = open();
  struct Case {
    const char* job;
    bool printed;
  };
  const Case cases[] = {{"printed", true},   {"j599", true},  {"a\"b", true},
                        {"late", true},      {"after", true}, {"failed", false},
                        {"canceled", false}, {"never", false}};
  for (const auto& c : cases) EXPECT_EQ(store->printed(c.job).value(), c.printed) << c.job;
}

// A printed job whose record line cannot be written is still known as printed to this process:
// its history line says done, and a second print cannot be undone.
TEST_F(HistoryStoreTest, APrintedJobIsKnownWhenItsRecordCannotBeWritten) {
  auto store = open();
  ASSERT_FALSE(store->printed("before").value());  // both files read
  const auto printed_file = dir_ / "data" / "printed.jsonl";
  std::filesystem::remove(printed_file);
  std::filesystem::create_directory(printed_file);
  EXPECT_FALSE(store->append(entry("printed")).has_value());
  EXPECT_TRUE(store->find("printed")->has_value());
  EXPECT_TRUE(store->printed("printed").value());

  // Made durable before the job's queue entry goes: the flush writes the missing line first, and
  // fails while it cannot.
  EXPECT_FALSE(store->sync_printed().has_value());
  std::filesystem::remove(printed_file);
  ASSERT_TRUE(store->sync_printed().has_value());
  EXPECT_EQ(slurp(printed_file), "\"printed\"\n");
  EXPECT_TRUE(open()->printed("printed").value());
  ASSERT_TRUE(store->append(entry("next")).has_value());
  EXPECT_EQ(slurp(printed_file), "\"printed\"\n\"next\"\n") << "written once";
}

// The record of printed jobs is bounded too, far above the history: it keeps the newest.
TEST_F(HistoryStoreTest, ThePrintedRecordKeepsTheNewestWhenItGrowsPastItsLimit) {
  ASSERT_TRUE(history_store_new(dir_ / "data").has_value());  // the data folder
  auto store = std::make_shared<FileHistoryStore>(file());
  for (std::size_t i = 0; i <= kPrintedTrimAbove; ++i) {
    ASSERT_TRUE(store->append(entry("p" + std::to_string(i))).has_value());
  }
  std::size_t lines = 0;
  for (char c : slurp(dir_ / "data" / "printed.jsonl")) lines += c == '\n' ? 1u : 0u;
  EXPECT_EQ(lines, kPrintedKeep);
  const std::string oldest_kept = "p" + std::to_string(kPrintedTrimAbove + 1 - kPrintedKeep);
  const std::string newest_dropped = "p" + std::to_string(kPrintedTrimAbove - kPrintedKeep);
  EXPECT_TRUE(store->printed(oldest_kept).value());
  EXPECT_FALSE(store->printed(newest_dropped).value());
  EXPECT_TRUE(open()->printed(oldest_kept).value());
  EXPECT_FALSE(open()->printed(newest_dropped).value());
}

// Up to its bound the record holds tens of thousands of ids: what the process keeps of them must
// not grow with the length of the ids, nor by much more than a few bytes a job.
TEST_F(HistoryStoreTest, PrintedJobsTakeNoMoreMemoryThanAFewBytesEach) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not count like the C library's";
#endif
  ASSERT_TRUE(history_store_new(dir_ / "data").has_value());
  auto store = std::make_shared<FileHistoryStore>(file());
  const auto uuid = [](std::size_t i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08zx-0b5e-4a4e-9a70-2d1f0c1f7e11", i);
    return std::string(text);
  };
  // The history trims itself every hundred entries: both counts are taken right after a trim.
  constexpr std::size_t kWarm = 1001;
  constexpr std::size_t kJobs = 5000;
  for (std::size_t i = 0; i < kWarm; ++i) ASSERT_TRUE(store->append(entry(uuid(i))).has_value());
  const std::size_t before = mallinfo2().uordblks;
  for (std::size_t i = kWarm; i < kWarm + kJobs; ++i) {
    ASSERT_TRUE(store->append(entry(uuid(i))).has_value());
  }
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LE(after, before + kJobs * 16)
      << "bytes a printed job: " << static_cast<double>(after - before) / kJobs;
  EXPECT_TRUE(store->printed(uuid(0)).value());
  EXPECT_TRUE(store->printed(uuid(kWarm + kJobs - 1)).value());
  EXPECT_FALSE(store->printed(uuid(kWarm + kJobs)).value());
}

// Temporary files a crash left behind go when the store starts; links are removed, never
// followed, and files of another form stay.
TEST_F(HistoryStoreTest, StaleTemporaryFilesAreRemovedWhenTheStoreStarts) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  put(dir_ / "outside", "untouched");
  put(data / ".history.jsonl.1f2e3d.tmp", "half");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (data / ".history.jsonl.ab.tmp").c_str()), 0);
  put(data / ".history.jsonl.xyz.tmp", "x");
  put(data / ".config.toml.1.tmp", "x");
  put(data / "history.jsonl.tmp", "x");
  const FileHistoryStore store(file());
  EXPECT_EQ(slurp(dir_ / "outside"), "untouched");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config.toml.1.tmp", ".history.jsonl.xyz.tmp",
                                            "history.jsonl.tmp"}));
}

TEST_F(HistoryStoreTest, ConcurrentAppendsAndListsLoseNoLine) {
  auto store = open();
  constexpr int kThreads = 4;
  constexpr int kEach = 160;  // 640 in all: a trimming runs while others list
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(
            store->append(entry("t" + std::to_string(t) + "-" + std::to_string(i))).has_value());
        auto listed = store->list(1000, std::nullopt);
        ASSERT_TRUE(listed.has_value());
        ASSERT_LE(listed->size(), 600u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Trimmed to 500 by the 601st append, then 39 more.
  auto listed = store->list(1000, std::nullopt);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 539u);
  // Each thread's own entries keep their order.
  std::vector<int> last(kThreads, kEach);
  for (const auto& e : *listed) {
    const int t = e.job_id[1] - '0';
    const int i = std::stoi(e.job_id.substr(3));
    EXPECT_LT(i, last[static_cast<std::size_t>(t)]);
    last[static_cast<std::size_t>(t)] = i;
  }
  std::size_t lines = 0;
  for (char c : slurp(file())) lines += c == '\n' ? 1u : 0u;
  EXPECT_EQ(lines, 539u);
}

}  // namespace
}  // namespace ovra::infrastructure
