#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovra::infrastructure::detail {

// The argument vector of an exec: the program path, the arguments, a null pointer. Made before
// a spawn or a fork, so that nothing is allocated between fork and exec.
class Argv {
 public:
  Argv(const std::filesystem::path& program, const std::vector<std::string>& args)
      : path_(program.string()) {
    pointers_.reserve(args.size() + 2);
    pointers_.push_back(const_cast<char*>(path_.c_str()));
    for (const std::string& arg : args) pointers_.push_back(const_cast<char*>(arg.c_str()));
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  const char* path() const { return path_.c_str(); }
  char* const* data() const { return pointers_.data(); }

 private:
  std::string path_;
  std::vector<char*> pointers_;
};

}  // namespace ovra::infrastructure::detail
