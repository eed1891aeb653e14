/*
 * Parses the text as a SHA-1 id before touching the in-memory table, and frees that id itself once
 * it has been added.
 */
#include "host/hostThumbprint.h"

#include "heskSdkClient/rpcConnection.h"
#include "ssl/sslIdDb.h"
#include "win32/winCrtPoison.h"

namespace QelKestorHost {

bool RegisterHostThumbprint(const std::string &host, const std::string &thumbprint) {
  SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, thumbprint.c_str());
  if (id == nullptr) {
    return false;
  }
  SSLIdDb_Add(SSLIdDb_GetMemoryDb(), HeskSdkClient::GetThumbprintKey(host).c_str(), id);
  SSLId_Free(id);
  return true;
}

}  // namespace QelKestorHost
