/*
 * Tests the release-check helpers that an update depends on: lenient base64 decoding, reading a
 * public key from hex, verifying a release's signature, and comparing SHA-256 hashes. The
 * signature test starts from one release signed by the shared test signer. It then alters a single
 * field per case and checks whether `verify_release_signature` still accepts it. Any rejection
 * must be reported as `BadSignature`. The hash test checks `sha256_hex` and `hex_lower` against
 * fixed values, and checks that `verify_sha256` accepts only an exact match that ignores case.
 */
#include "ovra/infrastructure/update/release_check.hpp"

#include <gtest/gtest.h>

#include "release_signer.hpp"
#include "update_peers.hpp"

namespace ovra::infrastructure {
namespace {

using domain::UpdateError;
namespace update_error = domain::update_error;
using testing::ReleaseSigner;
// One signer shared by every test here, so each release is signed with the same key pair.
const auto& signer = testing::shared_signer;

// Turns a failed decode into the marker "<fail>", so a case table can compare success and failure
// as plain strings.
std::string decoded(std::string_view text) {
  auto bytes = decode_base64_lenient(text);
  if (!bytes) return "<fail>";
  return std::string(bytes->begin(), bytes->end());
}

// The decoder accepts missing padding and stops at the first "=". It drops leftover bits that do
// not fill a byte: "aGVsbA" yields four bytes. Any character outside the standard alphabet fails
// the whole text, and that includes a space or line break in the middle.
TEST(ReleaseCheck, LenientBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},              // padding is optional
      {"aGVsbG8=!! anything", "hello"},  // the first "=" ends the text
      {"aGVsbA", "hell"},                // leftover bits dropped
      {"aGVs bG8=", "<fail>"},           // white space inside
      {"aGVs\nbG8=", "<fail>"},
      {"aGVs-bG8", "<fail>"},  // not the standard alphabet
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decoded(text), bytes);
  }
}

// A key is exactly 64 hex digits, which is 32 bytes, in either letter case. "aa" becomes the byte
// 0xaa. A length of 62 or 66, a non-hex digit or a trailing space is rejected.
TEST(ReleaseCheck, PublicKeyFromHex) {
  const std::string hex(64, 'a');
  ASSERT_TRUE(parse_public_key_hex(hex).has_value());
  EXPECT_EQ((*parse_public_key_hex(hex))[0], 0xaa);
  ASSERT_TRUE(parse_public_key_hex(std::string(64, 'F')).has_value());
  for (const std::string& bad : {std::string(), std::string(62, 'a'), std::string(66, 'a'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    EXPECT_FALSE(parse_public_key_hex(bad).has_value()) << bad;
  }
}

// Each case copies the good release, changes one thing and states whether it should still verify.
// The signature is 88 characters because 64 bytes form 22 base64 groups of four, and 64 mod 3 = 1
// leaves two "=" of padding. Surrounding white space, including Unicode spaces, is ignored. So is
// anything after the first "=", and so is the letter case of the hash. A break inside the
// signature, a wrong byte count, a flipped bit, a changed field or a different key all fail.
TEST(ReleaseCheck, SignatureCoversVersionPlatformAndHash) {
  const auto good = signer().release("0.4.0", "linux-x64", "program bytes", "http://h/p");
  const auto key = std::optional<UpdatePublicKey>(signer().public_key());
  const std::string sig = good.signature;  // 88 characters, ending in "=="
  ASSERT_EQ(sig.size(), 88u);
  const std::string raw = decoded(sig);

  struct Case {
    std::string name;
    std::function<void(domain::Release&)> change;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, true},
      {"blanks and line breaks around", [&](auto& r) { r.signature = " \n\t" + sig + "\r\n "; },
       true},
      {"Unicode space around", [&](auto& r) { r.signature = "\u00A0" + sig + "\u3000"; }, true},
      {"anything after the first =", [&](auto& r) { r.signature = sig + "#not base64"; }, true},
      {"hash in upper case",
       [&](auto& r) {
         // Uppercasing the hash still verifies, so the letter case of the hash does not change the
         // outcome.
         for (char& c : r.sha256) c = static_cast<char>(std::toupper(c));
       },
       true},
      {"line break inside",
       [&](auto& r) { r.signature = sig.substr(0, 40) + "\n" + sig.substr(40); }, false},
      {"63 bytes", [&](auto& r) { r.signature = testing::base64_encode(raw.substr(0, 63)); },
       false},
      {"65 bytes", [&](auto& r) { r.signature = testing::base64_encode(raw + "x"); }, false},
      {"empty", [](auto& r) { r.signature.clear(); }, false},
      {"one bit flipped",
       [&](auto& r) {
         std::string flipped = raw;
         // XOR with 1 flips only the lowest bit of byte 10, the smallest possible change.
         flipped[10] = static_cast<char>(flipped[10] ^ 1);
         r.signature = testing::base64_encode(flipped);
       },
       false},
      {"other version", [](auto& r) { r.version = "0.4.1"; }, false},
      {"other platform", [](auto& r) { r.platform = "linux-arm64"; }, false},
      {"other hash", [](auto& r) { r.sha256[0] = r.sha256[0] == 'a' ? 'b' : 'a'; }, false},
      {"signed by another key",
       [](auto& r) {
         // Built once on first use. It signs the correct message for this release, so only the key
         // differs.
         static const ReleaseSigner other;
         r.signature = other.sign(domain::signed_update_message(r.version, r.platform, r.sha256));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = good;
    c.change(release);
    // The key is passed explicitly, so these cases do not depend on whichever key the build holds.
    const auto checked = verify_release_signature(release, key);
    EXPECT_EQ(checked.has_value(), c.verifies);
    // The error is read only when verification failed as expected. An unexpected success is
    // reported by the line above and never reaches `error()`.
    if (!c.verifies && !checked) {
      EXPECT_EQ(checked.error(), UpdateError(update_error::BadSignature{}));
    }
  }
  // With no key at all, nothing verifies.
  EXPECT_FALSE(verify_release_signature(good, std::nullopt));
  EXPECT_FALSE(verify_release_signature(good, UpdatePublicKey{}));
  // Runs only in a build without a compiled key, where the build's own key must reject even a
  // correctly signed release.
  if (!compiled_update_public_key()) {
    // A build without a configured key trusts no release.
    EXPECT_FALSE(verify_release_signature(good, compiled_update_public_key()));
  }
}

// The expected digests are the standard SHA-256 values for "abc" and for the empty input.
// `hex_lower` writes two lowercase digits per byte and keeps the leading zeros, so 0x0f becomes
// "0f".
TEST(ReleaseCheck, HashComparison) {
  const std::string bytes = "abc";
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex(bytes), hash);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xAB, 0x0f}), "00ab0f");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Only the exact digest matches, in either case. Added spaces, a dropped first digit, all zeros
  // or an empty hash each give `ShaMismatch`.
  const std::vector<std::pair<std::string, bool>> cases = {
      {hash, true},        {upper, true},           {hash + " ", false},
      {" " + hash, false}, {hash.substr(1), false}, {std::string(64, '0'), false},
      {"", false},
  };
  for (const auto& [expected, ok] : cases) {
    SCOPED_TRACE(expected);
    domain::Release release;
    release.sha256 = expected;
    const auto checked = verify_sha256(release, bytes);
    EXPECT_EQ(checked.has_value(), ok);
    if (!ok && !checked) {
      EXPECT_EQ(checked.error(), UpdateError(update_error::ShaMismatch{}));
    }
  }
}

}  // namespace
}  // namespace ovra::infrastructure
