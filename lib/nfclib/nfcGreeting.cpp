/* The greeting texts of direct NFC connections: settings, never logged. */
#include "nfclib/nfcGreeting.h"

#include <cstring>
#include <mutex>

#include "nfclib/nfcSession.h"
#include "win32/winCrtPoison.h"

namespace {

std::mutex greetingLock;
char clientGreeting[NFC_GREETING_SIZE] = {};
char serverGreeting[NFC_GREETING_SIZE] = {};
bool greetingsSet = false;

/* Guarded by greetingLock: the defaults until a host sets its own. */
void EnsureDefaults() {
  if (!greetingsSet) {
    memcpy(clientGreeting, kNfcDefaultClientGreeting, sizeof kNfcDefaultClientGreeting);
    memcpy(serverGreeting, kNfcDefaultServerGreeting, sizeof kNfcDefaultServerGreeting);
    greetingsSet = true;
  }
}

void SetPadded(char *field, const char *text) {
  memset(field, 0, NFC_GREETING_SIZE);
  memcpy(field, text, strnlen(text, NFC_GREETING_SIZE - 1));
}

}  // namespace

void Nfc_SetLocalGreetings(const char *clientText, const char *serverText) {
  std::lock_guard<std::mutex> hold(greetingLock);
  EnsureDefaults();
  if (clientText != nullptr) {
    SetPadded(clientGreeting, clientText);
  }
  if (serverText != nullptr) {
    SetPadded(serverGreeting, serverText);
  }
}

void NfcClientParams_SetLocalGreetings(NfcClientParams *params) {
  std::lock_guard<std::mutex> hold(greetingLock);
  EnsureDefaults();
  memcpy(params->greetingSend, clientGreeting, NFC_GREETING_SIZE);
  memcpy(params->greetingExpect, serverGreeting, NFC_GREETING_SIZE);
}
