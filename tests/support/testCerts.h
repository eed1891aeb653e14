/*
 * Certificates made at run time for the tests of peer verification and the chain engine: a key
 * pair and certificates with the chosen names, validity, version and usage, signed by an issuer
 * or by themselves. Nothing is checked in, so nothing can expire.
 */
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

/* The deleters let unique_ptr release OpenSSL's objects with OpenSSL's own functions, so a test
   that returns early leaks neither keys nor certificates. */
struct TestKeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct TestCertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using TestKey = std::unique_ptr<EVP_PKEY, TestKeyFree>;
using TestCert = std::unique_ptr<X509, TestCertFree>;

struct TestCertSpec {
  std::string commonName{};
  std::string subjectAltName{}; /* OpenSSL's text, e.g. "DNS:a.x.y,IP:2001:db8::1"; "" for none */
  /* Both limits are offsets from the time of making: by default valid since an hour ago and for 30
     days more. Two negative offsets give an expired certificate. */
  long notBeforeSeconds = -3600;
  long notAfterSeconds = 30 * 86400;
  /* The version as people count it; the encoded field is one lower, so 3 is stored as 2. With any
     other version the alternative names, the key usage and `ca` are ignored. */
  int version = 3;
  std::string extendedKeyUsage{}; /* e.g. "clientAuth"; "" for none */
  bool ca = false;
};

inline TestKey TestCerts_NewKey() {
  return TestKey(EVP_EC_gen("P-256"));
}

/* Returns void because ASSERT_NE needs it. A failed assertion leaves only this function:
   TestCerts_Make goes on and returns a certificate without the extension, in a test already marked
   as failed. */
inline void TestCertsAddExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  /* Adds a copy at the end (-1), so `ext` is still owned here and has to be freed. */
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

/* A certificate for `key`, signed by `issuerKey` under `issuer` (NULL: self-signed). */
inline TestCert TestCerts_Make(const TestCertSpec &spec, EVP_PKEY *key, X509 *issuer = nullptr,
                               EVP_PKEY *issuerKey = nullptr) {
  /* Shared by all callers in the process, so that certificates of one issuer differ in their
     serial numbers. */
  static long serial = 1;
  TestCert cert(X509_new());
  X509_set_version(cert.get(), spec.version - 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(spec.commonName.data()),
                               static_cast<int>(spec.commonName.size()), -1, 0);
  }
  /* A self-signed certificate is its own signer, so its subject must be complete before it is
     copied as the issuer name. */
  X509 *signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (spec.version == 3) {
    if (spec.ca) {
      TestCertsAddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      TestCertsAddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!spec.subjectAltName.empty()) {
      TestCertsAddExtension(cert.get(), signer, NID_subject_alt_name, spec.subjectAltName);
    }
    if (!spec.extendedKeyUsage.empty()) {
      TestCertsAddExtension(cert.get(), signer, NID_ext_key_usage, spec.extendedKeyUsage);
    }
  }
  /* Signing comes last because the signature covers every field and extension set above. */
  EXPECT_GT(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()), 0);
  return cert;
}

inline std::string TestCerts_Pem(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  /* `data` points into the BIO's own memory, so the text is copied before the BIO is freed. */
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

inline std::vector<uint8_t> TestCerts_Der(X509 *cert) {
  int length = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(length));
  /* The first call only measures. The second moves `out` past the bytes it wrote, hence a pointer
     apart from the vector's. */
  unsigned char *out = der.data();
  i2d_X509(cert, &out);
  return der;
}
