#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "temp_files.hpp"

namespace ovra::presentation::testing {

using infrastructure::testing::read_file;
using infrastructure::testing::TempDir;
using infrastructure::testing::write_file;

// Records each run and answers from a script: `replies` keyed by the program file name and its
// arguments first, then `answers` keyed by the program file name; an unscripted program succeeds
// with no output.
class FakeRunner final : public infrastructure::CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  std::expected<infrastructure::ProgramRun, domain::IoError> run(
      const std::filesystem::path& program, const std::vector<std::string>& args) override {
    calls.push_back({program.string(), args});
    std::vector<std::string> call{program.filename().string()};
    call.insert(call.end(), args.begin(), args.end());
    if (auto reply = replies.find(call); reply != replies.end()) return reply->second;
    auto it = answers.find(program.filename().string());
    if (it == answers.end()) return infrastructure::ProgramRun{};
    return it->second;
  }
  std::vector<Call> calls;
  std::map<std::vector<std::string>, infrastructure::ProgramRun> replies;
  std::map<std::string, infrastructure::ProgramRun> answers;
};

class FakeGroups final : public infrastructure::GroupDatabase {
 public:
  bool group_exists(const std::string&) override { return exists; }
  std::optional<bool> user_in_group(const std::string&, const std::string&) override {
    return member;
  }
  bool exists = true;
  std::optional<bool> member = false;
};

class FakeConsole final : public infrastructure::ConsoleSessionSource {
 public:
  std::optional<std::string> console_user() override { return user; }
  std::optional<std::string> user;
};

}  // namespace ovra::presentation::testing
