/* Removal of mount directories that an earlier process left behind under the temporary directory.
 */
#pragma once

#include <cstdint>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "public/pluginTables.h"

namespace ZubLib::Transport {

/* 0 done, 1 the base directory cannot be listed, 2 the login failed. */
int CleanLeftoverMountPoints(const std::string &baseDir, const ConnectParams &params,
                             uint32_t *numCleanedUp, uint32_t *numRemaining, char **errText);
bool CleanMountDir(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                   const std::string &directory, char **errText);

}  // namespace ZubLib::Transport
