/* The host's Connect block for a user-and-password login; the texts must outlive the block. */
#pragma once

#include <cstdint>
#include <string>

#include "public/pluginTables.h"

namespace QelKestorHost {

/* An empty thumbprint is none. */
inline ConnectParams UidConnectParams(std::string &vmSpec, std::string &server,
                                      std::string &thumbprint, std::string &user,
                                      std::string &password, uint32_t port) {
  ConnectParams params{};
  params.vmSpec = vmSpec.data();
  params.serverName = server.data();
  params.thumbprint = thumbprint.empty() ? nullptr : thumbprint.data();
  params.credType = QEL_CRED_TYPE_UID;
  params.creds.uid.userName = user.data();
  params.creds.uid.password = password.data();
  params.port = port;
  return params;
}

}  // namespace QelKestorHost
