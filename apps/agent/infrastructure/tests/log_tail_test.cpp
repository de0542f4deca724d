#include "ovra/infrastructure/log_tail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
  put("ovra-agent.log.2026-12-16", "hoje\n", 2);
  put("ovra-agent.log.2026-12-01", "antigo mas escrito por último\n", 1);
  put("outro.log", "nunca\n", 0);
  put("ovra-agent.lo", "curto demais\n", 0);
  EXPECT_THAT(tail_latest_log(dir.path(), 10).value(),
              ElementsAre("antigo mas escrito por último"));

  EXPECT_TRUE(tail_latest_log(dir.path() / "ausente", 10).value().empty());
  TempDir empty;
  write_file(empty.path() / "outro.log", "x\n");
  EXPECT_TRUE(tail_latest_log(empty.path(), 10).value().empty());
}

TEST(LogTail, ContentThatIsNotUtf8IsAnInvalidDataError) {
  TempDir dir;
  write_file(dir.path() / "ovra-agent.log", "ok\n\xff\xfe\n");
  auto lines = tail_latest_log(dir.path(), 10);
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().kind, domain::IoErrorKind::InvalidData);
  EXPECT_EQ(lines.error().to_string(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace ovra::infrastructure
