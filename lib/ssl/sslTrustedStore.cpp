/* The trusted store a handshake's caller gives: its PEM texts become the context's store. */
#include <cstring>

#include "log/log.h"
#include "ssl/ssl.h"
#include "ssl/sslVerify.h"
#include "win32/winCrtPoison.h"

namespace {

/* A memory stream holding the text with its terminating zero, or NULL (logged). */
BIO *NewTextBio(const char *text) {
  BIO *bio = Ssl_BIO_new(Ssl_BIO_s_mem());
  if (bio == nullptr) {
    LogWarning("Create BIO failed.\n");
    return nullptr;
  }
  // The count includes the terminating zero, and anything short of a full write counts as failure,
  // so the caller never parses part of a text.
  int length = static_cast<int>(strlen(text) + 1);
  if (Ssl_BIO_write(bio, text, length) != length) {
    LogWarning("Unable to write to BIO.\n");
    Ssl_BIO_free(bio);
    return nullptr;
  }
  return bio;
}

}  // namespace

void SSL_SetTrustedCerts(SSL_CTX *ctx, const char **trustedCerts, int32_t trustedCertCount) {
  // The store is filled on its own and attached last, so each early return leaves the context with
  // the store it had.
  X509_STORE *store = Ssl_X509_STORE_new();
  if (store == nullptr) {
    SSL_LogErrorQueue(LOG_WARNING);
    return;
  }
  for (int32_t i = 0; i < trustedCertCount; i++) {
    BIO *bio = NewTextBio(trustedCerts[i]);
    if (bio == nullptr) {
      LogWarning("SSL: Failed to create BIO.\n");
      SSL_LogErrorQueue(LOG_WARNING);
      Ssl_X509_STORE_free(store);
      return;
    }
    // One text yields one certificate: the read stops after the first one it finds.
    X509 *cert = Ssl_PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    Ssl_BIO_free(bio);
    if (cert == nullptr) {
      LogWarning("SSL: Invalid certificate in list (%d).\n", i);
      SSL_LogErrorQueue(LOG_WARNING);
      continue;
    }
    if (Ssl_X509_STORE_add_cert(store, cert) != 1) {
      LogWarning("SSL: Failed to add cert (%d) to store.", i);
      SSL_LogErrorQueue(LOG_WARNING);
    }
    // The store takes its own reference when it adds a certificate, so this one is dropped whether
    // or not the add succeeded.
    Ssl_X509_free(cert);
  }
  // The context takes over the store and releases its previous one, so the store must not be freed
  // here.
  Ssl_SSL_CTX_set_cert_store(ctx, store);
}
