/*
 * Makes a throwaway Ed25519 publisher key with the openssl tool inside the signer's own temp
 * folder, keeps the raw public key taken from the end of its DER form, and signs each message by
 * writing it to a scratch file and running openssl over it. A release is built by hashing the
 * bytes, forming the update message from version, platform and hash, and signing that message.
 */
#include "release_signer.hpp"

#include <stdexcept>

#include "ovra/infrastructure/platform/process.hpp"

namespace ovra::infrastructure::testing {

namespace {

const std::filesystem::path kOpenssl = "/usr/bin/openssl";

// Fails by throwing on both a launch error and a non-success exit; the message names the
// subcommand (args.front(), so args must not be empty) and adds the tool's error output or the
// launch error.
std::string openssl(const std::vector<std::string>& args) {
  auto ran = run_program(kOpenssl, args);
  if (!ran || !ran->success()) {
    throw std::runtime_error("openssl " + args.front() + ": " +
                             (ran ? ran->err : ran.error().to_string()));
  }
  return ran->out;
}

}  // namespace

// Standard base64 with '=' padding: "Ma" (0x4D 0x61) gives n = 0x4D6100, four sextets 19, 22, 4,
// and a pad, so "TWE="; "M" alone gives "TQ==".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Consumes whole groups of three bytes only, leaving 0, 1 or 2 bytes for the padded tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // With one byte left, only two characters come from data and both last places are '='.
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// dir_ is declared before key_, so the folder exists by the time key_ is built from it.
ReleaseSigner::ReleaseSigner() : key_(dir_ / "publisher.pem") {
  openssl({"genpkey", "-algorithm", "ed25519", "-out", key_.string()});
  const auto der = dir_ / "public.der";
  openssl({"pkey", "-in", key_.string(), "-pubout", "-outform", "DER", "-out", der.string()});
  const std::string bytes = read_file(der);
  if (bytes.size() < public_key_.size()) throw std::runtime_error("public key too short");
  // The DER form ends with the 32 raw bytes of the key.
  const std::string_view raw = std::string_view(bytes).substr(bytes.size() - public_key_.size());
  for (std::size_t i = 0; i < public_key_.size(); ++i) {
    public_key_[i] = static_cast<std::uint8_t>(raw[i]);
  }
}

// A fresh scratch folder per call keeps message and signature files from different calls apart;
// -rawin makes openssl sign the message bytes themselves rather than a digest.
std::string ReleaseSigner::sign(std::string_view message) const {
  TempDir scratch;
  write_file(scratch / "message", message);
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key_.string(), "-in",
           (scratch / "message").string(), "-out", (scratch / "signature").string()});
  return base64_encode(read_file(scratch / "signature"));
}

domain::Release ReleaseSigner::release(std::string version, std::string platform,
                                       std::string_view bytes, std::string url) const {
  domain::Release r;
  r.version = std::move(version);
  r.platform = std::move(platform);
  r.url = std::move(url);
  r.sha256 = sha256_hex(bytes);
  // The url is not part of the signed message, only version, platform and hash.
  r.signature = sign(domain::signed_update_message(r.version, r.platform, r.sha256));
  return r;
}

}  // namespace ovra::infrastructure::testing
