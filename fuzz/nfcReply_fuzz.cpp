/*
 * An NFC server's control messages made of the input, sent by a loopback peer (fuzzPeer.h) to a
 * client session over the Win32 stand-in's sockets: the handshake greeting, the capability and
 * version replies (an error reply's text read off the stream). Each step succeeds or fails with
 * an NFC code, and the session's error text is always terminated.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzPeer.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcMessage.h"
#include "nfclib/nfcSession.h"
#include "win32/win32Socket.h"

namespace {

FuzzPeer peer;

SOCKET Connect() {
  SOCKET client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = static_cast<uint16_t>(((peer.port & 0xff) << 8) | ((peer.port >> 8) & 0xff));
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  if (client == INVALID_SOCKET ||
      Ws_connect(client, reinterpret_cast<WsSockAddr *>(&address), sizeof address) != 0) {
    abort();
  }
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  WSADATA wsa;
  if (WSAStartup(0x0202, &wsa) != 0) {
    abort();
  }
  Nfc_SetReadTimeout(5000);
  peer = FuzzPeer_Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::thread server = FuzzPeer_Answer(peer, data, size);
  NfcSession *session = nullptr;
  if (NfcNet_SessionFromFd(&session, false, false, Connect(), nullptr) != NFC_SUCCESS) {
    abort();
  }
  if (NfcDoHandshake(session, kNfcDefaultClientGreeting, kNfcDefaultServerGreeting) ==
      NFC_SUCCESS) {
    NfcRetrieveServerNfcVersion(session);
  }
  char text[256];
  memset(text, 'x', sizeof text);
  NfcGetSessionError(session, text, sizeof text);
  if (memchr(text, '\0', sizeof text) == nullptr) {
    abort();
  }
  NfcSessionClose(session);
  server.join();
  return 0;
}
