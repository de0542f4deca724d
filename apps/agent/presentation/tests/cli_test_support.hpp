/*
 * Shared helpers for the presentation tests. They re-export the temporary-file helpers and
 * FakeRunner, and add two fakes whose public fields a test sets before the code under test asks
 * its question.
 */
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

#include "fake_command_runner.hpp"
#include "ovra/infrastructure/platform/console_session.hpp"
#include "ovra/infrastructure/platform/groups.hpp"
#include "ovra/infrastructure/platform/process.hpp"
#include "temp_files.hpp"

namespace ovra::presentation::testing {

using infrastructure::testing::read_file;
using infrastructure::testing::TempDir;
using infrastructure::testing::write_file;

using infrastructure::testing::FakeRunner;

// Answers every group name with exists and every user-and-group pair with member. By default the
// group exists and the user is not in it; a member of nullopt means membership is unknown.
class FakeGroups final : public infrastructure::GroupDatabase {
 public:
  bool group_exists(const std::string&) override { return exists; }
  std::optional<bool> user_in_group(const std::string&, const std::string&) override {
    return member;
  }
  bool exists = true;
  std::optional<bool> member = false;
};

// console_user returns whatever user holds; it is nullopt until a test sets it.
class FakeConsole final : public infrastructure::ConsoleSessionSource {
 public:
  std::optional<std::string> console_user() override { return user; }
  std::optional<std::string> user;
};

}  // namespace ovra::presentation::testing
