/* A testbed peer's TLS identity; see tlsIdentity.h. */
#include "testbed/tlsIdentity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};

}  // namespace

void TlsIdentity::KeyFree::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

void TlsIdentity::CertFree::operator()(X509 *cert) const { X509_free(cert); }

std::string Hex(const unsigned char *bytes, size_t length, const char *separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    if (i > 0) {
      out += separator;
    }
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

TlsIdentity::TlsIdentity() {
  key_.reset(EVP_EC_gen("P-256"));
  cert_.reset(X509_new());
  if (!key_ || !cert_) {
    throw std::runtime_error("cannot make the server key");
  }
  X509 *x = cert_.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  uint64_t number = 0;
  for (unsigned char byte : serial) {
    number = number << 8 | byte;
  }
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), number);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key_.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char *> kExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_subject_key_identifier, "hash"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
  };
  for (const auto &[nid, value] : kExtensions) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(x, extension, -1) != 1) {
      X509_EXTENSION_free(extension);
      throw std::runtime_error("cannot make the server certificate");
    }
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(x, key_.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the server certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x, EVP_sha1(), digest, &length);
  thumbprint_ = Hex(digest, length, ":");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char *data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  pem_.assign(data, static_cast<size_t>(size));
}

void TlsIdentity::UseIn(SSL_CTX *context) const {
  if (SSL_CTX_use_certificate(context, cert_.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key_.get()) != 1) {
    throw std::runtime_error("cannot load the server certificate");
  }
}

}  // namespace Testbed
