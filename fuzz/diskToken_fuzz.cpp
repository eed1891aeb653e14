/*
 * A disk token made of the input (up to its first NUL), taken apart and masked as the
 * transports do. Its log form (the transport wrapper's mask) must be a prefix of the token that
 * stops before the user and password or the session id the NBD client would parse out of it.
 * The "san" plug-in's printable form must report the room it needs, refuse a buffer one byte
 * short, fit a buffer of that room with its terminator, and stop before the password that its open
 * hands to the server connection; the open (over a block-list table whose connect records its
 * arguments and fails) must hand over the path, server, user and password that make up the token
 * again.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nbdclient/nbdClientInt.h"
#include "public/qelError.h"
#include "sanPlugin.h"
#include "sanPluginInt.h"
#include "zubLib/transportWrapper.h"

namespace {

struct Connect {
  int calls = 0;
  std::string server;
  std::string user;
  std::string password;
} connect;

uint32_t RecordConnect(const char *server, const char *user, const char *password,
                       BlockListConnection *connection) {
  connect.calls++;
  connect.server = server;
  connect.user = user;
  connect.password = password;
  *connection = nullptr;
  return BLOCKLIST_CONNECT_FAILED;
}

void Release(BlockListConnection) {}

/* Aborts unless the prefix of the token that a mask shows ends before `secretAt`. */
void CheckShown(const std::string &token, const std::string &shown, size_t secretAt) {
  if (token.compare(0, shown.size(), shown) != 0 || shown.size() > secretAt) {
    abort();
  }
}

void CheckWrapperMask(const std::string &token) {
  std::string masked = ZubLib::Transport::MaskDiskToken(token);
  const std::string hidden = "?xxxx/xxxx";
  std::string shown = masked;
  if (masked.size() >= hidden.size() &&
      masked.compare(masked.size() - hidden.size(), hidden.size(), hidden) == 0) {
    shown.resize(masked.size() - hidden.size());
  }
  NbdConnection parsed;
  if (NbdParseConnectionString(token.c_str(), &parsed) != NBD_ERR_SUCCESS) {
    CheckShown(token, shown, token.size());
    return;
  }
  // The last field runs to the token's end: it gives where the parser's copy starts.
  const char *last = parsed.user != nullptr ? parsed.password : parsed.sessionId;
  size_t secretAt = token.size();
  if (last != nullptr) {
    size_t copyStart = token.size() - static_cast<size_t>(last - parsed.text) - strlen(last);
    const char *first = parsed.user != nullptr ? parsed.user : parsed.sessionId;
    secretAt = copyStart + static_cast<size_t>(first - parsed.text) - 1;
  }
  CheckShown(token, shown, secretAt);
}

void CheckSanPlugin(const std::string &token) {
  const KestorPluginDescriptor &san = *QelKestorPlugin_EntryPoint[0];
  uint64_t needed = 0;
  if (san.printablePath(token.c_str(), nullptr, 0, &needed) != QEL_E_BUFFER_TOOSMALL ||
      needed < 4) {
    abort();
  }
  std::vector<char> buffer(needed + 1, '#');
  uint64_t again = 0;
  if (san.printablePath(token.c_str(), buffer.data(), needed - 1, &again) !=
          QEL_E_BUFFER_TOOSMALL ||
      again != needed || buffer[0] != '#' ||
      san.printablePath(token.c_str(), buffer.data(), needed, nullptr) != QEL_OK ||
      strnlen(buffer.data(), needed) == needed || buffer[needed] != '#') {
    abort();
  }
  std::string masked(buffer.data());
  if (masked.size() < 3 || masked.compare(masked.size() - 3, 3, "XXX") != 0) {
    abort();
  }
  masked.resize(masked.size() - 3);

  connect = {};
  KestorPluginDiskInfo *info = nullptr;
  QelError opened = san.open(token.c_str(), 0, &info);
  if (opened == QEL_OK || info != nullptr) {
    abort();  // the connection always fails
  }
  if (connect.calls == 0) {
    CheckShown(token, masked, token.size());
    return;
  }
  size_t at = token.find(".sprx@") + 5;
  std::string rebuilt = token.substr(0, at) + "@" + connect.server;
  size_t passwordAt = token.size();
  if (rebuilt.size() < token.size()) {
    rebuilt += "?" + connect.user;
    if (rebuilt.size() < token.size()) {
      passwordAt = rebuilt.size() + 1;
      rebuilt += "/" + connect.password;
    }
  }
  if (connect.calls != 1 || rebuilt != token) {
    abort();
  }
  if (!connect.password.empty()) {
    CheckShown(token, masked, passwordAt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static BlockListInterface table = {};
  table.connect = RecordConnect;
  table.release = Release;
  SanPlugin_SetBlockListInterface(&table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const std::string token(text, strnlen(text, size));
  CheckWrapperMask(token);
  CheckSanPlugin(token);
  return 0;
}
