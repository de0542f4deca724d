/*
 * Tests the autostart entry text, the choice of user folders from environment values, and
 * Autostart's one-time enable with its marker file. The helpers read a whole file and pull one
 * "Key=" value out of an entry. The fixture gives each test a fresh temporary root holding the
 * config and data folders.
 */
#include "ovra/desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ovra::desktop {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string value_of(const std::string& entry, const std::string& key) {
  // Searching for "\nKey=" matches only whole keys at a line start. A missing key yields "(none)",
  // and a value on the last line runs to the end of the text.
  const std::string start = "\n" + key + "=";
  const auto at = entry.find(start);
  if (at == std::string::npos) return "(none)";
  return entry.substr(at + start.size(), entry.find('\n', at + 1) - at - start.size());
}
std::string exec_line(const std::string& entry) { return value_of(entry, "Exec"); }

TEST(AutostartEntry, ExecQuotesThePathAndPassesTray) {
  // Each pair is an executable path and the Exec value expected for it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/ovra", R"("/usr/bin/ovra" --tray)"},
      {"/opt/my apps/ovra", R"("/opt/my apps/ovra" --tray)"},
      // Reserved inside quotes: escaped, then the string escape doubles each backslash.
      {"/opt/a\"b$c`d/ovra", R"("/opt/a\\"b\\$c\\`d/ovra" --tray)"},
      {"/opt/a\\b/ovra", R"("/opt/a\\\\b/ovra" --tray)"},
      // A field-code look-alike is not expanded.
      {"/opt/100%u/ovra", R"("/opt/100%%u/ovra" --tray)"},
      {"/opt/x\ny/ovra", R"("/opt/x\ny/ovra" --tray)"},
  };
  for (const auto& [exe, want] : cases) {
    EXPECT_EQ(exec_line(autostart_entry(exe)), want) << exe;
  }
}

TEST(AutostartEntry, TryExecNamesTheProgramAsAStringValue) {
  // TryExec is not quoted, so spaces and '%' stay as they are. Only the backslash is doubled and
  // the newline is written as "\n".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/ovra", "/usr/bin/ovra"},
      {"/opt/my apps/100%u/ovra", "/opt/my apps/100%u/ovra"},
      {"/opt/a\\b\nc/ovra", R"(/opt/a\\b\nc/ovra)"},
  };
  for (const auto& [exe, want] : cases) {
    EXPECT_EQ(value_of(autostart_entry(exe), "TryExec"), want) << exe;
  }
}

TEST(AutostartEntry, FoldersFromTheEnvironment) {
  // An empty data value counts as unset and falls back to the home folder.
  auto f = user_folders(nullptr, "", "/home/ana");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->autostart_file, "/home/ana/.config/autostart/ovra.desktop");
  EXPECT_EQ(f->data_folder, "/home/ana/.local/share/br.com.ovra.desktop");
  f = user_folders("/x/cfg", "/x/data", nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->autostart_file, "/x/cfg/autostart/ovra.desktop");
  EXPECT_EQ(f->data_folder, "/x/data/br.com.ovra.desktop");
  // A relative XDG value is ignored; without a home nothing is known.
  f = user_folders("cfg", nullptr, "/home/ana");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->autostart_file, "/home/ana/.config/autostart/ovra.desktop");
  EXPECT_FALSE(user_folders(nullptr, nullptr, nullptr));
  // A relative home with no data value leaves the data folder unknown, even though the config
  // value is absolute.
  EXPECT_FALSE(user_folders("/x/cfg", nullptr, "relative"));
}

class AutostartOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs apart, and any leftover root from an earlier run is
    // wiped first.
    root_ = fs::temp_directory_path() /
            ("ovra-autostart-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0700);
    fs::remove_all(root_);
  }
  UserFolders folders() const {
    return {root_ / "config/autostart/ovra.desktop", root_ / "data/br.com.ovra.desktop"};
  }
  fs::path marker() const { return folders().data_folder / "autostart-configured"; }
  fs::path root_;
};

TEST_F(AutostartOnce, EnablesOnceAndWritesTheMarkerInAFreshFolder) {
  const Autostart a(folders(), "/usr/bin/ovra");
  a.enable_once();
  EXPECT_TRUE(a.is_enabled());
  // The marker holds "1" once the first enable has succeeded.
  EXPECT_EQ(read(marker()), "1");
  // The operator turns it off: the marker keeps it off.
  ASSERT_TRUE(a.disable());
  // The marker makes this second call leave autostart off.
  a.enable_once();
  EXPECT_FALSE(a.is_enabled());
}

TEST_F(AutostartOnce, AFailedEnableWritesNoMarkerAndIsTriedAgain) {
  // The autostart folder's parent is a file: the entry cannot be written.
  fs::create_directories(root_ / "config");
  // A plain file where the autostart directory should go.
  std::ofstream(root_ / "config/autostart") << "x";
  const Autostart a(folders(), "/usr/bin/ovra");
  a.enable_once();
  EXPECT_FALSE(a.is_enabled());
  EXPECT_FALSE(fs::exists(marker()));
  // No marker was written by the failed attempt, so once the obstacle is removed the next call
  // enables autostart and writes the marker.
  fs::remove(root_ / "config/autostart");
  a.enable_once();
  EXPECT_TRUE(a.is_enabled());
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace ovra::desktop
