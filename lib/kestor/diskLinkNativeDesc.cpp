/*
 * The descriptor of a native child: a copy of its source's that names the source as its native
 * parent, the extent name the create parameters give, and the data keys of an encrypted child.
 */
#include <x86intrin.h>

#include <cstdlib>

#include "crypto/cryptoDataKey.h"
#include "kestor/diskLinkNative.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorError.h"
#include "kestor/kestorMisc.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

/* A key identifier that the list does not hold yet: the two halves of the time-stamp counter,
 * drawn again on a clash, so that a new key never loses its identifier to an old one. */
uint32_t FreshKeyId(const KestorDataKeyList *list) {
  for (;;) {
    // Folding the halves with XOR can give 0: a counter of 0x0000000500000005 yields 5 ^ 5 = 0 and
    // is drawn again, while 0x0000000100000003 yields 2.
    uint64_t tsc = __rdtsc();
    auto keyId = static_cast<uint32_t>(tsc) ^ static_cast<uint32_t>(tsc >> 32);
    // 0 is never handed out, because DiskLinkNativeUpdateCrypto reads a key identifier of 0 as "no
    // key yet".
    CryptoDataKey *held = keyId != 0 ? KestorDataKeyListFind(list, keyId) : nullptr;
    if (keyId != 0 && held == nullptr) {
      return keyId;
    }
    // A clash means the lookup returned a key, and that reference is given back before the next
    // draw. After a draw of 0 held is null.
    CryptoDataKey_Release(held);
  }
}

}  // namespace

// Works on a full copy of the source's descriptor, so the source itself is not changed. Nothing is
// written to disk; the caller adjusts the copy and writes it. *out is set only on success, and the
// record then belongs to the caller.
KestorError DiskLinkCreateNativeDesc(DiskLink *source, const DiskLinkInfo *sourceInfo,
                                     const char *targetPath, const DiskLinkCreateParam *params,
                                     bool linkedClone, DescriptorInfo **out) {
  DescriptorInfo *copy = nullptr;
  DescriptorCopy(source->descriptor, &copy);
  copy->dirty = true;
  copy->isNativeSnapshot = true;
  free(copy->fileName);
  copy->fileName = Util_MustStrdup(targetPath);
  char *relative = nullptr;
  // The hint is the path from the child to the source, so the pair can be found again after both
  // move together.
  KestorError error = KestorGetRelativeParentName(targetPath, sourceInfo->fileName, &relative);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to get relative path between '%s' and '%s'\n",
            "DiskLinkCreateNativeDesc", targetPath, sourceInfo->fileName);
    DescriptorFree(copy);
    return error;
  }
  DDB_Store(copy->ddb, "nativeParentHint", relative);
  free(relative);
  // Eight hex digits with leading zeros: an identifier of 0x1a2b is stored as 00001a2b.
  DDB_StoreF(copy->ddb, "nativeParentCID", "%08x", sourceInfo->cid);
  // These two keys describe the source as a parent of other disks, which a new child is not yet.
  DDB_Erase(copy->ddb, "nativeDeltaBytes");
  DDB_Erase(copy->ddb, "deletable");
  if (linkedClone) {
    DDB_Store(copy->ddb, "isNativeLinkedClone", "true");
  } else {
    // The source may be a linked clone itself, and its copy would otherwise carry the mark over to
    // a plain child.
    DDB_Erase(copy->ddb, "isNativeLinkedClone");
  }
  bool pmem = params->numExtents > 0 && params->extents[0].extParams != nullptr &&
              params->extents[0].extParams->beType == OBJLIB_BE_PMEM;
  if (!pmem && copy->numExtents > 0 && copy->extents[0].text != nullptr) {
    char *name = ExtentQuotedName(copy->extents[0].text);
    // The quoted file name is preferred; a line without one is stored whole.
    DDB_Store(copy->ddb, "objectParentUri", name != nullptr ? name : copy->extents[0].text);
    free(name);
  }
  // The offload state belongs to the source, so the copied keys are dropped.
  DDB_Erase(copy->ddb, "offloadedParent");
  DDB_Erase(copy->ddb, "currentOffloadPoint");
  *out = copy;
  return KESTOR_SUCCESS;
}

KestorError DiskLinkNativeUpdateCrypto(DiskLinkEncryption *encryption, DescriptorInfo *desc) {
  static const char kFn[] = "DiskLinkNativeUpdateCrypto";
  if (encryption == nullptr || !encryption->enabled) {
    return KESTOR_SUCCESS;
  }
  // A key identifier set by the caller is kept and no key is generated, but the list is still
  // sealed below.
  if (encryption->keyId == 0) {
    CryptoDataKey *key = nullptr;
    if (CryptoDataKey_Generate(encryption->cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      return KESTOR_CRYPTO;
    }
    // The identifier is stored in the caller's encryption block, so a later call with the same
    // block reuses this key and does not generate another.
    encryption->keyId = FreshKeyId(encryption->keyList);
    KestorDataKeyListAdd(encryption->keyList, encryption->keyId, key);
    CryptoDataKey_Release(key);
  }
  KeySafe *safe = nullptr;
  // Sealing comes before any change to the descriptor, so a failure leaves its key identifier and
  // key safe as they were, still matching each other.
  KestorError error = KestorDataKeyListSeal(encryption->ring, encryption->keyList, &safe);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to export encryption keys, %s.\n", kFn,
            Kestor_ErrorText(error));
    return error;
  }
  desc->keyId = encryption->keyId;
  // A copied descriptor can bring its source's key safe along, which is destroyed before the new
  // one takes its place.
  if (desc->keySafe != nullptr) {
    KeySafe_Destroy(desc->keySafe);
  }
  desc->keySafe = safe;
  return KESTOR_SUCCESS;
}

KestorError DiskLinkWriteNativeDesc(DiskLinkCreateParam *params, DescriptorInfo *desc,
                                    bool freeDesc) {
  static const char kFn[] = "DiskLinkWriteNativeDesc";
  KestorError error = KESTOR_SUCCESS;
  char **names = DescriptorComposeExtentLines(params, desc->fileName, true);
  if (names == nullptr || desc->numExtents < 1) {
    LogInfo("KESTOR-LINK  : %s: Failed to acquire extent line array\n", kFn);
    error = KESTOR_INVAL;
  } else {
    free(desc->extents[0].text);
    // The descriptor takes over the first line, and the slot is cleared so that the loop below
    // does not free it as well. Lines of further entries are only freed.
    desc->extents[0].text = names[0];
    names[0] = nullptr;
  }
  if (names != nullptr) {
    for (int32_t i = 0; i < params->numExtents; i++) {
      free(names[i]);
    }
    free(names);
  }
  if (error == KESTOR_SUCCESS) {
    // The keys must be in place before the write, or the file would lack what is needed to open
    // the encrypted child.
    error = DiskLinkNativeUpdateCrypto(&params->encryption, desc);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to set encryption keys for disk %s, %s.\n", kFn,
              desc->fileName, Kestor_ErrorText(error));
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = DescriptorWriteNew(desc);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to write descriptor: %s\n", kFn,
              Kestor_ErrorText(error));
    }
  }
  if (freeDesc) {
    DescriptorFree(desc);
  }
  return error;
}
