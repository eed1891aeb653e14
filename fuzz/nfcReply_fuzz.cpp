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

namespace {

FuzzPeer peer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Nfc_SetReadTimeout(5000);
  peer = FuzzPeer_ListenForWsClients();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::thread server = FuzzPeer_Answer(peer, data, size);
  NfcSession *session = nullptr;
  if (NfcNet_SessionFromFd(&session, false, false, FuzzPeer_Connect(peer), nullptr) !=
      NFC_SUCCESS) {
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
