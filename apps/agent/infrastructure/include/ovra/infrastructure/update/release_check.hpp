#pragma once

// Trust in a release: its Ed25519 signature over version, platform and SHA-256, made by the
// publisher, and the SHA-256 of the bytes actually downloaded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/release.hpp"

namespace ovra::infrastructure {

using UpdatePublicKey = std::array<std::uint8_t, 32>;

// The 32 bytes of a key written as 64 hexadecimal digits; nothing for any other text.
std::optional<UpdatePublicKey> parse_public_key_hex(std::string_view hex);
// The key this build was configured with (OVRA_UPDATE_PUBLIC_KEY); nothing when it has none,
// and then every release is refused.
std::optional<UpdatePublicKey> compiled_update_public_key();

// Standard alphabet; the first "=" ends the text; any other character fails; bits that do not
// make a whole byte are dropped.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// BadSignature unless the release's signature verifies under `key`.
[[nodiscard]] std::expected<void, domain::UpdateError> verify_release_signature(
    const domain::Release& release, const std::optional<UpdatePublicKey>& key);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// ShaMismatch unless the bytes hash to the release's sha256 (letter case aside, not trimmed).
[[nodiscard]] std::expected<void, domain::UpdateError> verify_sha256(const domain::Release& release,
                                                                     std::string_view bytes);

}  // namespace ovra::infrastructure
