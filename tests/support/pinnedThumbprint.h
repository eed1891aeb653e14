/*
 * The loopback server's certificate thumbprint in the process's thumbprint table, as the front
 * end registers it at Connect, for tests that connect a management session to a testbed server.
 */
#pragma once

#include <string>

#include "ssl/sslIdDb.h"

/* False when the text is no SHA-1 thumbprint; then nothing is registered. */
inline bool PinLoopbackThumbprint(const std::string &thumbprint) {
  SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, thumbprint.c_str());
  if (id == nullptr) {
    return false;
  }
  SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
  SSLId_Free(id);
  return true;
}

inline void UnpinLoopbackThumbprint() {
  SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
}
