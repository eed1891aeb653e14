/*
 * The TLS library: one-time set-up, the contexts of the system and the setting texts.
 *
 * OpenSSL 3 locks its shared state itself, so the set-up installs no locking, thread-id or
 * add-lock callbacks and SSLCheckLockingCallback has nothing to find.
 */
#include "ssl/sslInt.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "preferences/preferences.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr const char *kDefaultCiphers =
    "!aNULL:kECDH+AESGCM:ECDH+AESGCM:RSA+AESGCM:kECDH+AES:ECDH+AES:RSA+AES";
constexpr const char *kDefaultProtocols = "tls1.2";

/* Every version off; TLS 1.3 stays off whatever the list says. SSL 2 is gone from OpenSSL 3. */
constexpr uint64_t kAllProtocolsOff =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
static_assert(kAllProtocolsOff <= 0xFFFFFFFFu, "logged as a 32-bit word");

struct SslProtocolWord {
  const char *word;
  uint64_t option;
  bool offered;  // false: below OpenSSL 3's default security level, which refuses it
};

const SslProtocolWord kProtocolWords[] = {
    {.word = "ssl3", .option = SSL_OP_NO_SSLv3, .offered = false},
    {.word = "tls1.0", .option = SSL_OP_NO_TLSv1, .offered = false},
    {.word = "tls1.1", .option = SSL_OP_NO_TLSv1_1, .offered = false},
    {.word = "tls1.2", .option = SSL_OP_NO_TLSv1_2, .offered = true},
};

/* Same meaning as the 1.0.2 word 0x5A4800 (no empty fragments, tickets or compression, fresh
 * ECDH and DH keys, the server's cipher order). */
constexpr uint64_t kContextOptions = SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_TICKET |
                                     SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE |
                                     SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE;

std::atomic<bool> sslInitialised;
SSL_CTX *sslDefaultContext;
int sslVerifyParamIndex = -1;
std::atomic<char *> sslCipherList;
std::atomic<char *> sslProtocolList;
std::atomic<bool> sslProtocolOptionsKnown;
std::atomic<uint64_t> sslProtocolOptions;

/* The preference's text, read once and kept; a thread that loses the race uses the winner's. */
const char *SslSettingText(std::atomic<char *> *slot, const char *key, const char *defaultText,
                           const char *logFormat) {
  char *text = slot->load(std::memory_order_acquire);
  if (text != nullptr) {
    return text;
  }
  char *fresh = Preference_GetText(defaultText, key);
  if (!slot->compare_exchange_strong(text, fresh, std::memory_order_acq_rel)) {
    free(fresh);
    return text;
  }
  LogInfo(logFormat, fresh);
  return fresh;
}

uint64_t SslComputeProtocolOptions(const char *list) {
  uint64_t options = kAllProtocolsOff;
  int32_t index = 0;
  while (char *word = Util_NextToken(&index, list, ", ")) {
    const SslProtocolWord *known = nullptr;
    for (const SslProtocolWord &w : kProtocolWords) {
      known = WinCrt_stricmp(word, w.word) == 0 ? &w : known;
    }
    if (known == nullptr) {
      LogWarning("lib/ssl: unknown protocol \"%s\" in tls.protocols ignored\n", word);
    } else if (!known->offered) {
      LogWarning("lib/ssl: protocol %s is below OpenSSL's security level and not offered\n", word);
    } else {
      options &= ~known->option;
    }
    free(word);
  }
  LogInfo("lib/ssl: protocol list %s (openssl flags %#lx)\n", list, static_cast<uint32_t>(options));
  return options;
}

}  // namespace

void SSL_InitLibrary(const char *, const char *, bool) {
  if (sslInitialised.load(std::memory_order_acquire)) {
    return;
  }
  Preference_Load();
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  if (sslInitialised.load(std::memory_order_acquire)) {
    MXUser_ReleaseRecLock(lock);
    return;
  }
  SSLLoadSharedLibraries();
  Ssl_SSL_library_init();
  Ssl_SSL_load_error_strings();
  Ssl_OPENSSL_add_all_algorithms_noconf();
  Ssl_RAND_status();
  LogInfo(Ssl_RAND_get_rand_method() != Ssl_RAND_SSLeay()
              ? "lib/ssl: OpenSSL using FIPS_drbg for RAND\n"
              : "lib/ssl: OpenSSL using RAND_SSLeay for RAND\n");
  sslDefaultContext = SSL_NewContext();
  sslVerifyParamIndex = Ssl_SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  SSLSetServerPaths();
  Ssl_ENGINE_register_all_ciphers();
  Ssl_ENGINE_register_all_digests();
  Ssl_ERR_clear_error();
  sslInitialised.store(true, std::memory_order_release);
  MXUser_ReleaseRecLock(lock);
}

bool SSL_IsInitialised() {
  return sslInitialised.load(std::memory_order_acquire);
}

SSL_CTX *SSL_NewContext() {
  SSL_CTX *ctx = Ssl_SSL_CTX_new(Ssl_SSLv23_method());
  if (ctx == nullptr) {
    SSL_LogErrorQueue(LOG_WARNING);
    Panic("Error Starting Up Default SSL context\n");
  }
  Ssl_SSL_CTX_set_options(ctx, SSL_ProtocolOptions() | kContextOptions);
  // Reads and writes do not return for a renegotiation.
  Ssl_SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
  Ssl_SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  Ssl_SSL_CTX_set_quiet_shutdown(ctx, 1);
  Ssl_SSL_CTX_set_cipher_list(ctx, SSL_CipherList());
  Ssl_SSL_CTX_set_tmp_dh_callback(ctx, SSLTmpDhCallback);
  return ctx;
}

void SSL_FreeContext(SSL_CTX *ctx) {
  Ssl_SSL_CTX_free(ctx);
}

SSL_CTX *SSL_DefaultContext() {
  return sslDefaultContext;
}

int SSL_VerifyParamIndex() {
  return sslVerifyParamIndex;
}

void SSLCheckLockingCallback() {}

void SSL_LogErrorQueue(int32_t level) {
  while (unsigned long error = Ssl_ERR_get_error()) {
    char text[256];
    Ssl_ERR_error_string_n(error, text, sizeof text);
    if (level <= LOG_WARNING) {
      LogWarning("SSL Error: %s\n", text);
    } else {
      LogInfo("SSL Error: %s\n", text);
    }
  }
}

const char *SSL_CipherList() {
  return SslSettingText(&sslCipherList, "tls.ciphers", kDefaultCiphers,
                        "lib/ssl: cipher list %s\n");
}

const char *SSL_ProtocolList() {
  return SslSettingText(&sslProtocolList, "tls.protocols", kDefaultProtocols,
                        "lib/ssl: protocol list %s\n");
}

uint64_t SSL_ProtocolOptions() {
  if (!sslProtocolOptionsKnown.load(std::memory_order_acquire)) {
    sslProtocolOptions.store(SslComputeProtocolOptions(SSL_ProtocolList()),
                             std::memory_order_relaxed);
    sslProtocolOptionsKnown.store(true, std::memory_order_release);
  }
  return sslProtocolOptions.load(std::memory_order_relaxed);
}
