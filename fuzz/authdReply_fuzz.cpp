/*
 * An authentication daemon's replies made of the input (after its first byte), sent by a peer on
 * 127.0.0.1 (fuzzPeer.h) to the connection dialogue: the greeting, the login or session id
 * exchange and the service connect. Bit 0 of the first byte logs in with a user and password
 * instead of a session id; bit 1 asks for the daemon's thumbprint. A dialogue either hands over a
 * socket or fails with an error code, and its error text never holds a secret it sent.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/cnx.h"
#include "fuzzPeer.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "win32/win32Socket.h"

namespace {

constexpr char kPassword[] = "s3cret-pw";
constexpr char kSessionId[] = "52-session-id-77";

FuzzPeer peer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  WSADATA wsa;
  if (WSAStartup(0x0202, &wsa) != 0) {
    abort();
  }
  SSL_InitLibrary(nullptr, nullptr, false);
  peer = FuzzPeer_Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  bool withUser = (data[0] & 1) != 0;
  SSLVerifyParam verify = {};
  CnxParams *params = Cnx_NewParams();
  Cnx_SetRemote(params, "127.0.0.1", static_cast<uint32_t>(peer.port),
                (data[0] & 2) != 0 ? &verify : nullptr, withUser ? "backup" : nullptr,
                withUser ? kPassword : nullptr);
  if (withUser) {
    Cnx_SetGlobalService(params, "ha-nfc");
  } else {
    Cnx_SetSessionService(params, "ha-nfc", kSessionId);
  }
  Cnx_SetTimeout(params, 5000);
  Cnx_SetReplyTimeout(params, 5000);
  CnxConnection *cnx = Cnx_NewConnection();
  std::thread daemon = FuzzPeer_Answer(peer, data + 1, size - 1);
  bool connected = Cnx_Connect(params, cnx);
  char *text = nullptr;
  uint32_t code = Cnx_GetError(cnx, &text);
  // A secret the daemon's own replies hold may come back in the error text; no other may.
  const std::string replies(reinterpret_cast<const char *>(data + 1), size - 1);
  for (const char *secret : {kPassword, kSessionId}) {
    if (text != nullptr && strstr(text, secret) != nullptr &&
        replies.find(secret) == std::string::npos) {
      abort();
    }
  }
  if (connected != (code == 0)) {
    abort();
  }
  free(text);
  Cnx_FreeConnection(cnx);
  Cnx_FreeParams(params);
  daemon.join();
  return 0;
}
