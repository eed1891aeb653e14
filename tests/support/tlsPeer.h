/*
 * A TLS peer for tests and benchmarks, written on OpenSSL directly: a self-signed certificate made
 * at run time, a server context holding it, and a listening socket on an ephemeral port of
 * 127.0.0.1 whose connections the peer's own thread serves with plain POSIX calls.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

/* A P-256 key and a version 3 certificate for it, valid for a day, issued to itself. */
struct TlsIdentity {
  explicit TlsIdentity(const char *commonName) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("cannot make the test certificate");
    }
  }
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  TlsIdentity(const TlsIdentity &) = delete;
  TlsIdentity &operator=(const TlsIdentity &) = delete;

  EVP_PKEY *key;
  X509 *cert;
};

/* A server context with the identity; TLS 1.2, as the system's contexts offer. */
inline SSL_CTX *TlsPeer_NewServerContext(const TlsIdentity &identity) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, identity.cert);
  SSL_CTX_use_PrivateKey(ctx, identity.key);
  return ctx;
}

/* A listening socket on an ephemeral port of 127.0.0.1. */
class TlsPeerListener {
 public:
  TlsPeerListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = address.sin_port;
  }
  ~TlsPeerListener() { close(fd_); }
  TlsPeerListener(const TlsPeerListener &) = delete;
  TlsPeerListener &operator=(const TlsPeerListener &) = delete;

  /* The next connection's descriptor. */
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  /* The port in network order. */
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};
