// ovra-test-ca DIR: writes DIR/ca.pem and DIR/ca.key, a CA for the test build of the agent that
// trusts it (never a shipped one).

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ovra/testing/test_cloud.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ovra-test-ca DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const auto ca = ovra::testing::make_test_ca("ovra e2e test CA", std::chrono::hours(24 * 3650));
  std::ofstream(dir / "ca.key", std::ios::binary | std::ios::trunc) << ca.key_pem;
  std::filesystem::permissions(
      dir / "ca.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(dir / "ca.pem", std::ios::binary | std::ios::trunc) << ca.cert_pem;
  return 0;
}
