/* Random UUIDs: a SHA-1 of the host's identity, the time and random bytes. */
#include "user/uuid.h"

#include <cstdlib>
#include <cstring>

#include "misc/sha1.h"
#include "tandrel/tandrel.h"
#include "user/hostinfo.h"
#include "user/random.h"
#include "win32/winCrtPoison.h"

void UUIDCreateRandomUnstylized(uint8_t digest[20]) {
  uint8_t random[16];
  if (!RandomBytesWin32(sizeof random, random)) {
    Panic("%s: Random_Crypto failure!\n", "UUIDCreateRandomUnstylized");
  }
  uint64_t now;
  Hostinfo_TimeOfDayMicros(&now);
  char *host = Uuid_HostUuidText();
  SHA1Ctx ctx;
  SHA1Ctx_Init(&ctx);
  SHA1Ctx_Update(&ctx, host, strlen(host));
  SHA1Ctx_Update(&ctx, &now, sizeof now);
  SHA1Ctx_Update(&ctx, random, sizeof random);
  SHA1Ctx_Final(digest, &ctx);
  free(host);
}

char *Uuid_NewRandomText() {
  uint8_t digest[SHA1_DIGEST_SIZE];
  UUIDCreateRandomUnstylized(digest);
  digest[0] = 0x52;  // 'R': made here at random, not taken from a host
  return Uuid_FormatSpaced(digest);
}
