/*
 * Checks update releases before they are trusted: a compiled hex public key is parsed, the
 * release's base64 signature is decoded and verified as Ed25519 over the message built from
 * version, platform and SHA-256, and downloaded bytes are hashed and compared with the announced
 * hash. Because the signed message includes the hash, verify_release_signature has to pass before
 * verify_sha256 means anything. Both checks report failure through domain UpdateError values, not
 * exceptions.
 */
#include "ovra/infrastructure/update/release_check.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace ovra::infrastructure {

using domain::UpdateError;
namespace update_error = domain::update_error;

namespace {

// Value of one hex digit in either case, or -1 for any other character; parse_public_key_hex
// treats -1 as a reject.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 alphabet only: '-' and '_' of the URL-safe alphabet map to -1, so
// decode_base64_lenient rejects them.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unicode white space at either end, as the publisher's tools may wrap the text.
std::string_view trim_unicode_space(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // Passes repeat until nothing is removed, because stripping one kind of space can expose another
  // kind behind it. Multi-byte spaces are matched as whole byte sequences, never partly.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Any allocation or setup failure counts as a failed verification. Ed25519 takes no separate
// digest, so the one-shot EVP_DigestVerify is given the whole message and the digest argument
// stays null.
bool ed25519_verify(const UpdatePublicKey& key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::optional<UpdatePublicKey> parse_public_key_hex(std::string_view hex) {
  UpdatePublicKey key{};
  // Exactly two hex characters per key byte, with no prefix or spaces. For example "a0" becomes 10
  // * 16 + 0 = 160.
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

// Lenient because it stops at the first '=' and drops leftover bits without checking padding. For
// "TWE", 'T' and 'W' give 12 bits and yield 77, then 'E' brings 10 bits and yields 97, and 2 bits
// are left unused. The 32-bit accumulator may wrap on long input, but only its lowest 14 bits are
// ever read.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::expected<void, UpdateError> verify_release_signature(
    const domain::Release& release, const std::optional<UpdatePublicKey>& key) {
  // A missing key fails the check instead of skipping it, so an unkeyed build accepts no release.
  if (!key) return std::unexpected(update_error::BadSignature{});
  const auto signature = decode_base64_lenient(trim_unicode_space(release.signature));
  // An Ed25519 signature is exactly 64 bytes; any other decoded length is rejected before OpenSSL
  // sees it.
  if (!signature || signature->size() != 64) return std::unexpected(update_error::BadSignature{});
  const std::string message =
      domain::signed_update_message(release.version, release.platform, release.sha256);
  if (!ed25519_verify(*key, *signature, message)) {
    return std::unexpected(update_error::BadSignature{});
  }
  return {};
}

// Two lowercase digits per byte, high nibble first: 0xA7 becomes "a7".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Always 64 lowercase hex characters, the form verify_sha256 compares against.
std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_lower(digest);
}

std::expected<void, UpdateError> verify_sha256(const domain::Release& release,
                                               std::string_view bytes) {
  const std::string actual = sha256_hex(bytes);
  const std::string& expected = release.sha256;
  // Only the announced hash is case-folded, because the computed one is already lowercase; a
  // length difference fails at once, and the loop stops at the first differing character.
  bool same = expected.size() == actual.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == actual[i];
  }
  if (!same) return std::unexpected(update_error::ShaMismatch{});
  return {};
}

}  // namespace ovra::infrastructure
