/*
 * Keeps the station token on disk, sealed with AES-256-GCM under a machine key stored as a 32-byte
 * file. Sealing creates that key on first use, but opening only reads it. A sealed blob is the
 * 12-byte random nonce, then the ciphertext, then the 16-byte tag, and kEntropy is authenticated
 * alongside each one. store_station_token trims the token, seals it and writes the file.
 * load_station_token reverses those steps and reports a missing or blank token as no token.
 */
#include "ovra/infrastructure/secret/token_vault.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "platform/warn.hpp"
#include "text/unicode.hpp"

namespace ovra::infrastructure {

using domain::IoError;
using domain::IoErrorKind;

namespace {

// A 32-byte key selects AES-256. 12 bytes is the nonce length GCM uses by default, and 16 bytes is
// the full tag.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bound into every seal as additional data: a blob sealed for another purpose never opens here.
constexpr std::string_view kEntropy = "OvraStationTokenVault-01";
static_assert(kEntropy.size() == 24);

using Key = std::array<unsigned char, kKeySize>;

std::unexpected<IoError> vault_error(std::string_view what) {
  // Every vault failure is reported with kind Other and this prefix, whatever the underlying
  // cause.
  return std::unexpected(IoError::make(IoErrorKind::Other, fmt::format("DPAPI: {}", what)));
}

std::unexpected<IoError> vault_errno(int err) {
  return vault_error(IoError::from_errno(err).to_string());
}

std::unexpected<IoError> key_error(const std::filesystem::path& key_path, const IoError& cause) {
  return vault_error(fmt::format("{}: {}", key_path.string(), cause.to_string()));
}

[[nodiscard]] std::expected<Key, IoError> read_key(const std::filesystem::path& key_path) {
  auto bytes = detail::read_whole_file(key_path);
  if (!bytes) return std::unexpected(bytes.error());
  // A key file of any other length is refused; it is never cut down or padded.
  if (bytes->size() != kKeySize) {
    return key_error(key_path,
                     IoError::make(IoErrorKind::InvalidData, "chave com tamanho inválido"));
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The machine key, made on first use. A new key is written whole under a name of its own and
// published by a step that never replaces: of two threads or processes sealing at once on a
// fresh machine, the first one wins and every other one reads the winner's key.
[[nodiscard]] std::expected<Key, IoError> ensure_key(const std::filesystem::path& key_path) {
  // Any read error other than a missing file, such as a key of the wrong length or a denied read,
  // is returned with the key path. It never leads to a new key being written.
  if (auto key = read_key(key_path); key || key.error().kind != IoErrorKind::NotFound) {
    if (!key) return key_error(key_path, key.error());
    return key;
  }
  const std::filesystem::path folder = key_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      // Parent folders are made first with default modes, and their errors are ignored. mkdir then
      // makes the key's own folder with mode 0700. If that folder has no parent,
      // create_directories makes it, and mkdir then meets EEXIST.
      std::filesystem::create_directories(
          folder.parent_path().empty() ? folder : folder.parent_path(), ec);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return key_error(key_path, IoError::from_errno(errno));
      }
    }
  }
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return vault_error("RAND_bytes falhou");
  }
  auto temp = detail::create_private_temp(
      key_path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!temp) return key_error(key_path, temp.error());
  auto published = detail::publish_new(*temp, key_path);
  if (!published) return key_error(key_path, published.error());
  if (!*published) {
    auto existing = read_key(key_path);  // another thread or process was first
    if (!existing) return key_error(key_path, existing.error());
    return existing;
  }
  // The folder is flushed only when this call's key won the name, so the new name is durable too.
  detail::sync_folder(folder);
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

[[nodiscard]] std::expected<std::string, IoError> seal(const Key& key, std::string_view plain) {
  // One buffer holds nonce, ciphertext and tag. GCM ciphertext is as long as the plaintext, so a
  // 5-byte token seals to 12 + 5 + 16 = 33 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return vault_error("RAND_bytes falhou");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The first update, with a null output, feeds kEntropy as additional data before any plaintext.
  // For GCM the final call writes no bytes, so the tag lands right after the ciphertext, at offset
  // 12 + plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(kEntropy),
                        static_cast<int>(kEntropy.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, bytes_of(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          nonce + kNonceSize + plain.size()) != 1) {
    // Any failure of the cipher calls is reported as EIO.
    return vault_errno(EIO);
  }
  return out;
}

[[nodiscard]] std::expected<std::string, IoError> unseal(const Key& key, std::string_view sealed) {
  // Too short, altered, sealed under another key or not sealed at all: the same answer.
  if (sealed.size() < kNonceSize + kTagSize) return vault_errno(EBADMSG);
  // The slices follow seal's layout. The size check above keeps body's length from going below
  // zero, and an empty body opens to an empty plaintext.
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The tag is set before the final call, because that is where GCM checks it. A changed byte, a
  // different key or different additional data fails there with EBADMSG.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(kEntropy),
                        static_cast<int>(kEntropy.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    return vault_errno(EBADMSG);
  }
  return plain;
}

}  // namespace

TokenVault::TokenVault(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

std::expected<std::string, IoError> TokenVault::dpapi_transform(std::string_view data,
                                                                bool seal_data) const {
  if (seal_data) {
    auto key = ensure_key(key_path_);
    if (!key) return std::unexpected(key.error());
    return seal(*key, data);
  }
  auto key = read_key(key_path_);
  if (!key) return key_error(key_path_, key.error());
  return unseal(*key, data);
}

std::expected<std::optional<std::string>, IoError> TokenVault::load_station_token(
    const std::filesystem::path& folder) const {
  auto sealed = detail::read_whole_file(folder / kStationTokenFile);
  if (!sealed) {
    // A missing token file means no token has been stored yet, so it is not an error. Any other
    // read failure is returned.
    if (sealed.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(sealed.error());
  }
  auto plain = dpapi_transform(*sealed, false);
  if (!plain) return std::unexpected(plain.error());
  if (!text::is_valid_utf8(*plain)) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // A token that is empty or all white space after decoding counts as not stored.
  const std::string_view token = text::trim_unicode(*plain);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::expected<std::filesystem::path, IoError> TokenVault::store_station_token(
    const std::filesystem::path& folder, std::string_view token) const {
  if (auto created = create_data_dir(folder); !created) return std::unexpected(created.error());
  // If the folder cannot be restricted, only a warning is logged, and the token is still written.
  if (auto hardened = harden_data_dir(folder); !hardened) {
    detail::log_warn("ovra_infrastructure::secret", "não foi possível restringir a pasta de dados",
                     {{"error", hardened.error().to_string()}, {"dir", folder.string()}});
  }
  // Unchecked UTF-8 would only come from a caller bug; the trim keeps such bytes as text.
  auto sealed = dpapi_transform(text::trim_unicode(token), true);
  if (!sealed) return std::unexpected(sealed.error());
  const std::filesystem::path path = folder / kStationTokenFile;
  // Only the sealed bytes reach the disk; the plain token never does.
  if (auto written = write_private_atomic(path, *sealed); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

}  // namespace ovra::infrastructure
