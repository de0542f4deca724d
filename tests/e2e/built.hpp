#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace ovra::testing {

// The programs under test come with the build: one that is missing is a broken build, and the
// tests that need it fail rather than pass unseen.
inline ::testing::AssertionResult built(const std::filesystem::path& program) {
  if (std::filesystem::exists(program)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program.string() << " is missing from the build";
}

}  // namespace ovra::testing
