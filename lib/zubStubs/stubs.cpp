/* Operations that are not offered. */
#include "zubStubs/stubs.h"

#include "public/verify.h"
#include "win32/winCrtPoison.h"

void Stubs_NotImplemented(const void *, const void *, const void *, const void *) {
  NOT_IMPLEMENTED();
}
