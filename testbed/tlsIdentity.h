/*
 * A testbed peer's TLS identity: a P-256 key and a self-signed server certificate for localhost,
 * 127.0.0.1 and ::1, made at construction, with its SHA-1 thumbprint as the clients' thumbprint
 * table holds it (lower-case hex pairs joined by ':') and its PEM text.
 */
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace Testbed {

class TlsIdentity {
 public:
  TlsIdentity();  // throws std::runtime_error

  X509 *GetCertificate() const { return cert_.get(); }
  EVP_PKEY *GetKey() const { return key_.get(); }
  const std::string &GetThumbprint() const { return thumbprint_; }
  const std::string &GetPem() const { return pem_; }
  /* Loads the certificate and key into a server context; throws std::runtime_error. */
  void UseIn(SSL_CTX *context) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY *key) const;
  };
  struct CertFree {
    void operator()(X509 *cert) const;
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::string thumbprint_;
  std::string pem_;
};

/* Bytes as lower-case hex, pairs joined by `separator`. */
std::string Hex(const unsigned char *bytes, size_t length, const char *separator);

}  // namespace Testbed
