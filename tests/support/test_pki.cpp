#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ovra/testing/test_cloud.hpp"

namespace ovra::testing {

namespace {

// One deleter overload per OpenSSL type; Owned<T> compiles only for the three types that have an
// overload here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Every failure is reported as a runtime_error prefixed "test PKI: ", which unwinds through the
// Owned holders.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context is given both issuer and subject so values such as "hash" and "keyid" can be derived
// from their keys; X509_add_ext adds a copy, which is why the built extension is freed right
// after.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed. Validity runs from one hour before now to
// valid_seconds after, one day by default.
Owned<X509> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer, bool ca,
                      long valid_seconds = 86400) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // The eight random bytes form a DER INTEGER; clearing the top bit keeps the serial positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdating by an hour keeps the certificate valid for a verifier whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // In the self-signed case the certificate is its own issuer, so issuer name equals subject name.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier lets the server certificate's authority key identifier refer to
    // this CA.
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    // Clients that check the server name match it against these entries, so IPv4, IPv6 and name
    // access on loopback all verify.
    add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // "keyid" copies the issuer's subject key identifier, which is why issuer_cert is passed into
    // the context.
    add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The key is written with no cipher and no password.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
  // The memory BIO reads pem in place, so pem must outlive it, which holds inside this function.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

Owned<X509> read_cert(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

}  // namespace

// valid_for becomes the CA's notAfter offset; the key is returned too so issue_server_pki can
// later sign with it.
TestCa make_test_ca(std::string_view name, std::chrono::seconds valid_for) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  const std::string cn(name);
  Owned<X509> ca = make_cert(key.get(), cn.c_str(), nullptr, key.get(), true,
                             static_cast<long>(valid_for.count()));
  return TestCa{cert_pem(ca.get()), key_pem(key.get())};
}

// The server certificate keeps the default one-day validity whatever the CA's own validity is.
TestPki issue_server_pki(const TestCa& ca) {
  Owned<EVP_PKEY> ca_key = read_key(ca.key_pem);
  Owned<X509> ca_cert = read_cert(ca.cert_pem);
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  check(server_key != nullptr, "EVP_EC_gen");
  Owned<X509> server = make_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);
  return TestPki{ca.cert_pem, cert_pem(server.get()), key_pem(server_key.get())};
}

// CA and server certificate both come from one call, each valid for one day.
TestPki make_test_pki(std::string_view ca_name) {
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  const std::string ca_cn(ca_name);
  Owned<X509> ca = make_cert(ca_key.get(), ca_cn.c_str(), nullptr, ca_key.get(), true);
  Owned<X509> server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

}  // namespace ovra::testing
