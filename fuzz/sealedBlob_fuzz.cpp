/*
 * Sealed descriptor blobs on arbitrary bytes: unpacked with every output and for the layout
 * alone, then opened as a descriptor file under a ring holding the fixed key. A blob that
 * unpacks must also pass the layout check, keep every length inside the blob, and assemble
 * again from its parts into a blob that unpacks to the same header and sealed text. A blob that
 * opens must be a sealed descriptor that keeps its key safe.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzKey.h"
#include "fuzzScratch.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"

namespace {

std::string hostPath;
std::string winPath;
KeySafeUserRing *ring = nullptr;

struct Parts {
  uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE];
  KeySafe *safe = nullptr;
  uint8_t *sealed = nullptr;
  uint32_t sealedLength = 0;
  ~Parts() {
    KeySafe_Destroy(safe);
    Crypto_ZeroFree(sealed, sealedLength);
  }
};

KestorError Unpack(const uint8_t *data, size_t size, Parts *parts) {
  return DescriptorReadEncDescFromBuf(data, size, parts->header, &parts->safe, &parts->sealed,
                                      &parts->sealedLength);
}

void CheckReassembly(const Parts &parts, size_t size) {
  if (parts.sealedLength > size) {
    abort();
  }
  uint8_t *blob = nullptr;
  size_t length = 0;
  if (DescriptorAssembleEncrypted(parts.safe, parts.header, parts.sealed, parts.sealedLength,
                                  &blob, &length) != KESTOR_SUCCESS) {
    abort();
  }
  Parts again;
  if (Unpack(blob, length, &again) != KESTOR_SUCCESS ||
      memcmp(again.header, parts.header, sizeof parts.header) != 0 ||
      again.sealedLength != parts.sealedLength ||
      memcmp(again.sealed, parts.sealed, parts.sealedLength) != 0) {
    abort();
  }
  Crypto_ZeroFree(blob, length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/disk.sprx";
  winPath = FuzzScratch_Get().win + "\\disk.sprx";
  KestorCreateTypeTableInit();
  if (!ObjLib_Init() || KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
      KeySafeUserRing_AddKey(ring, FuzzKey_Get()) != KEYSAFE_SUCCESS) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KestorError layout =
      DescriptorReadEncDescFromBuf(data, size, nullptr, nullptr, nullptr, nullptr);
  {
    Parts parts;
    KestorError error = Unpack(data, size, &parts);
    if (error == KESTOR_SUCCESS) {
      if (layout != KESTOR_SUCCESS) {
        abort();
      }
      CheckReassembly(parts, size);
    } else if (parts.safe != nullptr || parts.sealed != nullptr || parts.sealedLength != 0) {
      abort();  // nothing is handed out on failure
    }
  }
  FuzzScratch_WriteFile(hostPath, data, size);
  DescriptorInfo *info = nullptr;
  if (DescriptorOpen(winPath.c_str(), &info, OPEN_RDONLY | OPEN_NOIO, ring, nullptr, nullptr,
                     nullptr) == KESTOR_SUCCESS) {
    if (info->kind == DESCRIPTOR_KIND_SEALED &&
        (layout != KESTOR_SUCCESS || info->descriptorKeySafe == nullptr)) {
      abort();
    }
    DescriptorFree(info);
  }
  return 0;
}
