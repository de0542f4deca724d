#pragma once

// A publisher's signing key made for one test with the `openssl` tool, and releases signed
// with it.

#include <filesystem>
#include <string>
#include <string_view>

#include "ovra/domain/release.hpp"
#include "ovra/infrastructure/update/release_check.hpp"
#include "temp_files.hpp"

namespace ovra::infrastructure::testing {

std::string base64_encode(std::string_view bytes);

class ReleaseSigner {
 public:
  ReleaseSigner();  // throws when openssl cannot make the key

  const UpdatePublicKey& public_key() const { return public_key_; }
  // Base64 of the Ed25519 signature over `message`.
  std::string sign(std::string_view message) const;
  // A release of `bytes` at `url`, with their hash and a valid signature.
  domain::Release release(std::string version, std::string platform, std::string_view bytes,
                          std::string url) const;

 private:
  TempDir dir_;
  std::filesystem::path key_;
  UpdatePublicKey public_key_{};
};

}  // namespace ovra::infrastructure::testing
