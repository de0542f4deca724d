/*
 * Checks the logging layer. format_line renders an event as one line: UTC time with microseconds,
 * a five-column level, target, message and key=value fields, optionally coloured. log_file_name
 * names the daily file by UTC date, and console_colour with ConsoleSink follows NO_COLOR.
 * FileOutput queues records from any thread for a writer that appends them to the current day's
 * file, and flush and stop drain that queue. The file fixtures inject a clock that reads an
 * atomic, so a test can move the day between records; the last test installs the process-wide
 * logger.
 */
#include "ovra/infrastructure/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/outputs.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::infrastructure {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
namespace fs = std::filesystem;

// sys_days counts days since the epoch in UTC, so this builds a UTC instant from a calendar day
// plus a time of day.
system_clock::time_point at(std::chrono::year_month_day day, std::chrono::microseconds time) {
  return sys_days{day} + time;
}

constexpr auto kMarch9 = std::chrono::year{2024} / 3 / 9;
constexpr auto kMarch10 = std::chrono::year{2024} / 3 / 10;

std::string strip_colour(std::string text) {
  // Removes ANSI SGR sequences (ESC, '[', digits or semicolons, 'm') so coloured output can be
  // compared with the plain expected text.
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogDir {
 public:
  LogDir() {
    std::string pattern = (fs::temp_directory_path() / "ovra-logging-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates a folder with a unique name.
    path_ = ::mkdtemp(pattern.data());
  }
  ~LogDir() {
    std::error_code ec;
    // Owner permissions are restored first so remove_all can enter the folder even if its mode was
    // narrowed. Errors go to ec, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- line format ----

struct LineCase {
  log::Level level;
  std::string_view target;
  std::string_view message;
  std::vector<log::Field> fields;
  std::string_view expected;
};

TEST(FormatLineTest, TimeLevelTargetMessageFields) {
  const auto time = at(kMarch9, 23h + 59min + 59s + 123456us);
  // Levels are padded to five columns ("  WARN", " INFO"). A value is quoted when it is empty or
  // holds a space, quote, backslash or control byte, and is written bare otherwise, as with j-1 or
  // the URL.
  const std::vector<LineCase> cases = {
      {log::Level::warn,
       "ovra_infrastructure::queue",
       "falha ao remover da fila",
       {{"job", "j-1"}, {"error", "disco cheio"}},
       R"(2024-03-09T23:59:59.123456Z  WARN ovra_infrastructure::queue: falha ao remover da fila job=j-1 error="disco cheio")"},
      {log::Level::error,
       "ovra_application::worker",
       "falhou",
       {},
       "2024-03-09T23:59:59.123456Z ERROR ovra_application::worker: falhou"},
      {log::Level::info,
       "t",
       "m",
       {{"n", 3}, {"ok", true}},
       "2024-03-09T23:59:59.123456Z  INFO t: m n=3 ok=true"},
      {log::Level::debug,
       "t",
       "m",
       {{"empty", ""}, {"url", "http://h/a?b=c"}},
       R"(2024-03-09T23:59:59.123456Z DEBUG t: m empty="" url=http://h/a?b=c)"},
      // A value cannot break the line or fake another field.
      {log::Level::trace,
       "t",
       "m",
       {{"v", "a\nb \"c\"\x1b[31m\\"}},
       R"(2024-03-09T23:59:59.123456Z TRACE t: m v="a\nb \"c\"\x1b[31m\\")"},
  };
  for (const auto& c : cases) {
    const log::Event event{time, c.level, c.target, c.message, c.fields};
    const auto plain = logging::format_line(event, false);
    EXPECT_EQ(plain, c.expected);
    // Colour only adds escape sequences: plain output has no ESC, and coloured output strips back
    // to the same text.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const auto coloured = logging::format_line(event, true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(strip_colour(coloured), c.expected);
  }
}

TEST(FormatLineTest, FileNameUsesTheUtcDate) {
  const std::vector<std::pair<system_clock::time_point, std::string_view>> cases = {
      {at(kMarch9, 23h + 59min + 59s + 999999us), "ovra-agent.log.2024-03-09"},
      {at(kMarch10, 0us), "ovra-agent.log.2024-03-10"},
      {at(std::chrono::year{2024} / 2 / 29, 12h), "ovra-agent.log.2024-02-29"},
      {at(std::chrono::year{2100} / 12 / 31, 23h + 59min), "ovra-agent.log.2100-12-31"},
  };
  // Boundaries: the last microsecond of a day stays on that day, midnight belongs to the next, and
  // a leap day and a far-future year are named normally.
  for (const auto& [time, name] : cases) EXPECT_EQ(log_file_name(time), name);
}

// ---- console ----

class ConsoleColourTest : public ::testing::Test {
 protected:
  ConsoleColourTest() {
    // setenv and unsetenv change the whole process, so the value present at start is saved and put
    // back in the destructor.
    if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
  }
  ~ConsoleColourTest() override {
    if (saved_) {
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ConsoleColourTest, ColourUnlessNoColorIsSetAndNotEmpty) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& [value, colour] : cases) {
    if (value) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    const bool decided = logging::console_colour(std::getenv("NO_COLOR"));
    EXPECT_EQ(decided, colour) << (value ? value : "(unset)");

    // tmpfile gives the sink a real FILE*. After rewind, up to 511 bytes are read back, keeping
    // one zero byte in buf.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    logging::ConsoleSink sink(out, decided);
    const log::Field fields[] = {{"job", "j1"}};
    sink.record({system_clock::now(), log::Level::warn, "t", "aviso", fields});
    std::rewind(out);
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    const std::string line(buf, n);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, colour) << line;
    // Without colour, the line must end exactly with message, fields and a newline; with colour,
    // only the ESC check applies.
    EXPECT_TRUE(line.ends_with(" aviso job=j1\n") || colour) << line;
  }
}

// ---- daily file ----

class FileOutputTest : public ::testing::Test {
 protected:
  logging::Clock clock() {
    // The clock reads now_ on each call, so a set_now between records reaches the writer thread.
    // now_ is atomic because that thread reads it.
    return [this] { return system_clock::time_point{system_clock::duration{now_.load()}}; };
  }
  void set_now(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  static void record(logging::FileOutput& out, std::string_view message) {
    // Every record carries the same stamp, 01:00 on the first day, so the expected files show that
    // only the injected clock decides which day file a line lands in.
    out.record({at(kMarch9, 1h), log::Level::info, "t", message, {}});
  }
  fs::path file(std::string_view date) const {
    return dir_.path() / ("ovra-agent.log." + std::string(date));
  }

  LogDir dir_;
  // Holds the clock as a raw tick count so it fits in an atomic; it starts at noon on the first
  // day.
  std::atomic<system_clock::rep> now_{at(kMarch9, 12h).time_since_epoch().count()};
};

TEST_F(FileOutputTest, LinesReachTheDayFileAfterFlush) {
  const auto logs = dir_.path() / "data" / "logs";  // missing parents are made
  auto out = logging::FileOutput::open(logs, clock());
  ASSERT_NE(out, nullptr);
  // The data folder made here is marked as the agent's, so that the lock-down takes it later.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "data" / ".ovra-data-dir"));
  const log::Field fields[] = {{"job", "j1"}, {"error", "negado"}};
  out->record({at(kMarch9, 12h), log::Level::warn, "ovra_infrastructure::queue",
               "falha ao remover da fila", fields});
  record(*out, "segunda");
  // Lines are read right after flush, so flush must return only once the queued lines are in the
  // file.
  out->flush();
  EXPECT_EQ(read_log(logs / "ovra-agent.log.2024-03-09"),
            "2024-03-09T12:00:00.000000Z  WARN ovra_infrastructure::queue: falha ao remover da "
            "fila job=j1 error=negado\n"
            "2024-03-09T01:00:00.000000Z  INFO t: segunda\n");
}

TEST_F(FileOutputTest, SwitchesFileAtUtcMidnightAndKeepsEarlierDays) {
  // LogDir has already made the folder, so either result of create_directories is fine.
  ASSERT_TRUE(fs::create_directories(dir_.path()) || fs::is_directory(dir_.path()));
  // The earlier run's line survives, so opening a day file appends rather than truncates.
  std::ofstream(file("2024-03-09")) << "de uma execução anterior\n";
  set_now(at(kMarch9, 23h + 59min + 59s + 999999us));
  auto out = logging::FileOutput::open(dir_.path(), clock());
  ASSERT_NE(out, nullptr);
  record(*out, "antes");
  // The clock crosses UTC midnight, so the next record goes to the new day's file.
  set_now(at(kMarch10, 0us));
  record(*out, "depois");
  set_now(at(kMarch9, 23h + 59min));  // a late line from another thread stays in the new day
  record(*out, "atrasada");
  out->stop();                 // writes the queue out
  record(*out, "após o fim");  // dropped, harmlessly
  EXPECT_EQ(read_log(file("2024-03-09")),
            "de uma execução anterior\n2024-03-09T01:00:00.000000Z  INFO t: antes\n");
  EXPECT_EQ(read_log(file("2024-03-10")),
            "2024-03-09T01:00:00.000000Z  INFO t: depois\n"
            "2024-03-09T01:00:00.000000Z  INFO t: atrasada\n");
}

TEST_F(FileOutputTest, NewDayFileThatCannotBeOpenedKeepsTheOldOne) {
  // A folder with the next day's file name makes opening that file fail.
  fs::create_directories(file("2024-03-10"));  // a folder where the file should be
  auto out = logging::FileOutput::open(dir_.path(), clock());
  ASSERT_NE(out, nullptr);
  // The clock moves into the next day, but its file cannot be opened, so the line still goes to
  // the first day's file.
  set_now(at(kMarch10, 1h));
  record(*out, "continua");
  out->flush();
  EXPECT_EQ(read_log(file("2024-03-09")), "2024-03-09T01:00:00.000000Z  INFO t: continua\n");
}

TEST_F(FileOutputTest, NoFileOutputWhenFolderOrFileCannotBeMade) {
  std::ofstream(dir_.path() / "plain") << "x";
  fs::create_directories(file("2024-03-09"));
  // The first folder cannot be made because "plain" is a file; in the second, the day's file name
  // is a folder.
  const std::vector<fs::path> unusable = {dir_.path() / "plain" / "logs", dir_.path()};
  for (const auto& folder : unusable) {
    EXPECT_EQ(logging::FileOutput::open(folder, clock()), nullptr) << folder;
  }
}

TEST_F(FileOutputTest, ManyThreadsBeyondTheQueueLoseNoLine) {
  auto out = logging::FileOutput::open(dir_.path(), clock());
  ASSERT_NE(out, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;  // more than the queue holds at once
  {
    // jthreads join when the block ends, so every record has been made before flush. The line
    // count shows none were dropped while the queue was full.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out] {
        for (int i = 0; i < kLines; ++i) record(*out, "linha");
      });
    }
  }
  out->flush();
  const auto text = read_log(file("2024-03-09"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
}

// The agent stops its file output right after its last lines: the writer thread must be done with
// the logger (each queued line holds it) before the stopping thread lets it go.
TEST_F(FileOutputTest, StopRightAfterAFlushWritesEveryLineAndEndsCleanly) {
  constexpr int kRounds = 200;
  // Opening and stopping 200 times gives a race between the writer and stop many chances to show.
  // Every round writes to the same day file, so two lines per round are expected.
  for (int round = 0; round < kRounds; ++round) {
    auto out = logging::FileOutput::open(dir_.path(), clock());
    ASSERT_NE(out, nullptr);
    record(*out, "linha");
    out->flush();
    record(*out, "linha");
    out->stop();
  }
  const auto text = read_log(file("2024-03-09"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kRounds);
}

// ---- set-up (process-wide: the only test that installs logging) ----

std::string read_logs(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The day comes from the real clock here, so every daily file is read instead of one dated
    // name.
    if (entry.path().filename().string().starts_with("ovra-agent.log.")) {
      all += read_log(entry.path());
    }
  }
  return all;
}

TEST(InitLoggingTest, InstallsOncePerProcessAndReloadsTheLevel) {
  LogDir dir;
  const auto data = dir.path() / "data";
  constexpr std::string_view kTarget = "ovra_presentation::cli";

  set_log_level("trace");  // not installed yet: ignored
  {
    // The guard keeps the installed logger alive for this block, with its file output under
    // data/logs.
    auto guard = init_update_apply_logging(data);
    ASSERT_TRUE(guard.has_file_output());
    log::info(kTarget, "informação", {{"versao", "0.3.15"}});
    // The default level is info, so this debug line is dropped.
    log::debug(kTarget, "não registrado");

    set_log_level("debug");
    log::debug(kTarget, "depuração");
    set_log_level("nível inválido");  // info again
    log::debug(kTarget, "não registrado");

    // A second set-up changes nothing and makes no folder.
    auto second = init_logging("trace", dir.path() / "other", true);
    EXPECT_FALSE(second.has_file_output());
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
    log::debug(kTarget, "não registrado");
    log::warn(kTarget, "aviso");

    // Lines written through the installed logger land only after a flush of the guard.
    guard.flush();
    const auto text = read_logs(data / "logs");
    EXPECT_NE(text.find(" INFO ovra_presentation::cli: informação versao=0.3.15\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DEBUG ovra_presentation::cli: depuração\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN ovra_presentation::cli: aviso\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("não registrado"), std::string::npos) << text;
    // File lines are never coloured.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  // The guard is gone: the writer has ended and later events are dropped.
  const auto before = read_logs(data / "logs");
  // The guard's destructor has ended the writer, so this event and the later shutdown_logging must
  // leave the files as they were.
  log::error(kTarget, "depois do fim");
  shutdown_logging();
  EXPECT_EQ(read_logs(data / "logs"), before);
}

}  // namespace
}  // namespace ovra::infrastructure
