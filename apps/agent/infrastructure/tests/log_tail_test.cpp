/*
 * Checks tail_latest_log, which picks from a folder the agent log written last and returns its
 * last N lines without their line ends, or an IoError. Cases cover CRLF and bare CR, counts of
 * zero or beyond the file, a missing folder and choosing among files. They also cover a sparse 256
 * MiB file that must be read only near its end, lines spanning the chunks it is read in, and
 * content that is not UTF-8.
 */
#include "ovra/infrastructure/log_tail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace ovra::infrastructure {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(LogTail, TheLastLinesWithoutTheirLineEnds) {
  struct Case {
    std::string content;
    std::uint64_t count;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\nd\ne\nf\ng\n", 5, {"c", "d", "e", "f", "g"}},
      {"a\r\nb\r\nc", 5, {"a", "b", "c"}},  // Windows ends, no end on the last
      {"a\n\nb\n", 10, {"a", "", "b"}},     // an inner blank line stays
      {"um\rdois\n", 1, {"um\rdois"}},      // a lone carriage return is text
      {"a\nb\n", 0, {}},
      {"", 3, {}},
      {"\n", 3, {""}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets a fresh folder holding one file with the agent log's name.
    write_file(dir.path() / "ovra-agent.log", c.content);
    auto lines = tail_latest_log(dir.path(), c.count);
    ASSERT_TRUE(lines.has_value()) << c.content;
    EXPECT_EQ(*lines, c.lines) << c.content;
  }
}

TEST(LogTail, ReadsOnlyTheAgentsLogWrittenLast) {
  TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto put = [&](const std::string& name, const std::string& text, int hours_ago) {
    write_file(dir.path() / name, text);
    std::filesystem::last_write_time(dir.path() / name, now - std::chrono::hours(hours_ago));
  };
  // The name with the later date is written earlier, because the pick goes by last write time, not
  // by the name.
  put("ovra-agent.log.2026-12-16", "hoje\n", 2);
  put("ovra-agent.log.2026-12-01", "antigo mas escrito por último\n", 1);
  // These two are the newest of all, yet neither is read: neither name matches the agent log.
  put("outro.log", "nunca\n", 0);
  put("ovra-agent.lo", "curto demais\n", 0);
  EXPECT_THAT(tail_latest_log(dir.path(), 10).value(),
              ElementsAre("antigo mas escrito por último"));

  // A missing folder, or one with no agent log, gives an empty result rather than an error.
  EXPECT_TRUE(tail_latest_log(dir.path() / "ausente", 10).value().empty());
  TempDir empty;
  write_file(empty.path() / "outro.log", "x\n");
  EXPECT_TRUE(tail_latest_log(empty.path(), 10).value().empty());
}

// Bytes this process has read so far, through any read call.
std::uint64_t bytes_read() {
  // rchar counts bytes passed through read calls, even when served from cache, so the difference
  // around one call bounds what that call read. This is Linux-specific.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(LogTail, ALongLogIsReadFromItsEndOnlyAsFarAsTheLinesAskedFor) {
  TempDir dir;
  const auto path = dir.path() / "ovra-agent.log";
  write_file(path, "primeira\n");
  // 256 MiB of a day's log (a hole, so nothing is written), then the newest lines.
  std::filesystem::resize_file(path, 256ull << 20);
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    // The file now holds the first line, a zero-filled hole, a line end and two lines, the first
    // of them ending in CRLF.
    out << "\npenúltima\r\núltima\n";
  }
  const auto before = bytes_read();
  auto lines = tail_latest_log(dir.path(), 2);
  const auto read = bytes_read() - before;
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, ElementsAre("penúltima", "última"));
  // Reading under 1 MiB of 256 MiB shows the read starts at the end and stops once two lines are
  // found.
  EXPECT_LT(read, 1u << 20) << "bytes read for two lines";

  // Lines reaching across the chunks the end is read in, and the whole file when asked for.
  std::string text;
  // This writes 30,000 lines, "linha 0" to "linha 29999", replacing the sparse file.
  for (int i = 0; i < 30'000; ++i) text += "linha " + std::to_string(i) + "\n";
  write_file(path, text);
  // Of 30,000 lines, the last 20,000 start at index 10,000.
  auto last = tail_latest_log(dir.path(), 20'000);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 20'000u);
  EXPECT_EQ(last->front(), "linha 10000");
  EXPECT_EQ(last->back(), "linha 29999");
  // Asking for more lines than exist returns every line.
  EXPECT_EQ(tail_latest_log(dir.path(), 40'000).value().size(), 30'000u);
}

TEST(LogTail, ContentThatIsNotUtf8IsAnInvalidDataError) {
  TempDir dir;
  write_file(dir.path() / "ovra-agent.log", "ok\n\xff\xfe\n");
  auto lines = tail_latest_log(dir.path(), 10);
  ASSERT_FALSE(lines.has_value());
  // Bad bytes anywhere in the returned lines make the whole call fail, not just skip the line.
  EXPECT_EQ(lines.error().kind, domain::IoErrorKind::InvalidData);
  EXPECT_EQ(lines.error().to_string(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace ovra::infrastructure
