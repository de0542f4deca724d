#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::infrastructure::testing {

// Records each run and answers from a script: `replies` keyed by the program file name and its
// arguments first, then `answers` keyed by the program file name; an unscripted program succeeds
// with no output.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  std::expected<ProgramRun, domain::IoError> run(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
    calls.push_back({program.string(), args});
    std::vector<std::string> call{program.filename().string()};
    call.insert(call.end(), args.begin(), args.end());
    if (auto reply = replies.find(call); reply != replies.end()) return reply->second;
    auto it = answers.find(program.filename().string());
    if (it == answers.end()) return ProgramRun{};
    return it->second;
  }
  std::vector<Call> calls;
  std::map<std::vector<std::string>, ProgramRun> replies;
  std::map<std::string, ProgramRun> answers;
};

}  // namespace ovra::infrastructure::testing
