#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

// Where the machine key of the token vault lives: /etc/ovra/vault.key, whatever the
// environment says (a key that followed a variable could be made to sit beside the token it
// protects). Code that needs another key passes its path to TokenVault.
std::filesystem::path default_vault_key_path();

// The station token sealed in `station.token` of the data folder: AES-256-GCM under a random
// machine key (made on first seal, private to root), so a copied token file is useless on
// another machine. Holds no state beyond the key's path.
class TokenVault {
 public:
  explicit TokenVault(std::filesystem::path key_path);

  // The stored token (trimmed, non-empty); nothing when no file or folder exists or it is blank.
  [[nodiscard]] std::expected<std::optional<std::string>, domain::IoError> load_station_token(
      const std::filesystem::path& folder) const;
  // Creates and locks down the folder, seals the trimmed token and writes it privately;
  // returns the file's path.
  [[nodiscard]] std::expected<std::filesystem::path, domain::IoError> store_station_token(
      const std::filesystem::path& folder, std::string_view token) const;
  // Seals (true) or unseals (false) bytes; failures read "DPAPI: {}".
  [[nodiscard]] std::expected<std::string, domain::IoError> dpapi_transform(std::string_view data,
                                                                            bool seal) const;

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  std::filesystem::path key_path_;
};

inline constexpr const char* kStationTokenFile = "station.token";

}  // namespace ovra::infrastructure
