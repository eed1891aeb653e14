/*
 * The front door: the counted start and stop of the library, and the list of open disks.
 */
#include <atomic>

#include "kestor/createType.h"
#include "kestor/digestLib.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorPlugin.h"
#include "kestor/kestorSettings.h"
#include "kestor/nasPlugin.h"
#include "log/log.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

MXUserExclLock *kestorShrinkLock = nullptr;

namespace {

constexpr MX_Rank kKestorLockRank = 0xf0005001;
constexpr MX_Rank kShrinkLockRank = 0xff000000;

std::atomic<MXUserRecLock *> kestorLockSlot{nullptr};
std::atomic<uint32_t> initCount{0};
KestorHandle *openDisks = nullptr; /* newest first; guarded by kestorLock */

MXUserRecLock *KestorLock() {
  return MXUser_CreateSingletonRecLock(&kestorLockSlot, "kestorLock", kKestorLockRank);
}

}  // namespace

bool KestorIsStarted() {
  return initCount.load() != 0;
}

void KestorLinkHandle(KestorHandle *handle) {
  MXUserRecLock *lock = KestorLock();
  MXUser_AcquireRecLock(lock);
  handle->next = openDisks;
  openDisks = handle;
  MXUser_ReleaseRecLock(lock);
}

bool KestorUnlinkHandle(KestorHandle *handle) {
  MXUserRecLock *lock = KestorLock();
  MXUser_AcquireRecLock(lock);
  bool found = false;
  for (KestorHandle **slot = &openDisks; *slot != nullptr; slot = &(*slot)->next) {
    if (*slot == handle) {
      *slot = handle->next;
      handle->next = nullptr;
      found = true;
      break;
    }
  }
  MXUser_ReleaseRecLock(lock);
  return found;
}

bool Kestor_InitLibrary() {
  MXUserRecLock *lock = KestorLock();
  MXUser_AcquireRecLock(lock);
  bool ok = true;
  if (initCount.fetch_add(1) == 0) {
    kestorSettings = kestorDefaultSettings;
    kestorShrinkLock = MXUser_CreateExclLock("kestorShrinkLock", kShrinkLockRank);
    KestorPlugin_InitLock();
    /* The zero buffer is static read-only memory: nothing to reserve. */
    if (ObjLib_Init()) {
      KestorCreateTypeTableInit();
    } else {
      KestorPlugin_UnloadAll();
      MXUser_DestroyExclLock(kestorShrinkLock);
      kestorShrinkLock = nullptr;
      initCount.fetch_sub(1);
      ok = false;
    }
  }
  MXUser_ReleaseRecLock(lock);
  return ok;
}

void Kestor_Exit() {
  MXUserRecLock *lock = KestorLock();
  MXUser_AcquireRecLock(lock);
  if (initCount.load() == 0) {
    LogWarning("KESTOR-LIB   : Kestor_Exit called on uninitialized Kestor\n");
  } else if (initCount.fetch_sub(1) == 1) {
    NasPlugin_Shutdown();
    while (openDisks != nullptr) {
      KestorHandle *handle = openDisks;
      openDisks = handle->next;
      /* The parts still hold files and memory; their I/O is over, so they close cleanly. The
       * digest's own disk is on the list as well: with the library stopped, its close only
       * frees the record. */
      if (handle->digest != nullptr) {
        DigestLib_FileClose(handle->digest);
        handle->digest = nullptr;
      }
      KestorShutDownHandleParts(handle);
      FreeList_Drain(&handle->requestPool);
      DiskChain *chain = handle->chain;
      KestorError error = chain->interface->Close(chain);
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB   : Failed to close a disk: %s (%d).\n", Kestor_ErrorText(error),
                static_cast<int32_t>(error));
      }
    }
    KestorPlugin_UnloadAll();
    KestorRememberFailedPath(nullptr);
    ObjLib_Exit();
    MXUser_DestroyExclLock(kestorShrinkLock);
    kestorShrinkLock = nullptr;
  }
  MXUser_ReleaseRecLock(lock);
}
