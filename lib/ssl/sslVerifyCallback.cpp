/* The verification callback: the SSLVerifyParam attached to the handshake's connection decides. */
#include "ssl/ssl.h"
#include "ssl/sslVerify.h"
#include "win32/winCrtPoison.h"

int SSLVerifyCallback(int, X509_STORE_CTX *storeCtx) {
  auto *ssl = static_cast<SSL *>(
      Ssl_X509_STORE_CTX_get_ex_data(storeCtx, Ssl_SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *param =
      ssl != nullptr
          ? static_cast<SSLVerifyParam *>(Ssl_SSL_get_ex_data(ssl, SSL_VerifyParamIndex()))
          : nullptr;
  return SSL_VerifyCbHelper(storeCtx, param) ? 1 : 0;
}
