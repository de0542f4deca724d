#include <cstdio>
#include <cstring>

#include "ovra/build_info.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ovra-agent %.*s\n", static_cast<int>(ovra::build::kVersion.size()),
                ovra::build::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "ovra-agent: the command line is not built yet\n");
  return 2;
}
