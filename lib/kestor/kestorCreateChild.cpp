/* Child disks: the checks of a child create, sparse children with their parent hint, content
 * IDs and data key, siblings, default child parameters and the finalize of a copied child. */
#include <cstdlib>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/digestLib.h"
#include "kestor/diskChain.h"
#include "kestor/diskLink.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorClone.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSidecar.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "log/log.h"
#include "misc/util.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// Grain in sectors for a child whose record leaves the grain at 0: 128 sectors of 512 bytes make
// 64 KB. KestorDefaultChildParams does not use it and takes its grain from kestorSettings.
constexpr uint32_t kDefaultChildGrain = 128;

// Reads objParams without a null check, so it is called only once the object parameters exist. A
// missing policy is logged as an empty text.
void LogCreateChild(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                    bool encrypted) {
  const char *policy = objParams->policy != nullptr ? objParams->policy : "";
  LogInfo("KESTOR-LIB_CREATE   : CREATE CHILD: \"%s\" -- %s %s%s%s policy='%s'\n",
          param->descriptorPath, KestorCreateTypeNameRef(static_cast<int32_t>(param->createType)),
          param->createType == CREATETYPE_STREAM_OPTIMIZED ? "COMPRESSED " : "",
          encrypted ? "ENCRYPTED " : "", ObjLib_GetBEName(objParams->beType), policy);
}

// Hands the work to the chain's NativeSnap after checking what the parent lies on. A non-null
// progress callback doubles as the sign of a prepare: it picks the error code for a parent on
// files and the word in the failure log.
KestorError NativeChild(KestorHandle *parent, const KestorCreateParam *param,
                        KestorProgressFn progress, void *progressData) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(parent, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // A parent without object parameters counts as lying on plain files and is refused in the same
  // way.
  bool onFiles = info->objParams == nullptr || info->objParams->beType == OBJLIB_BE_FILE;
  uint32_t type = info->createType;
  // Both facts needed from the info were copied out above, so it can go before the branches and no
  // later path has to free it.
  Kestor_FreeInfo(info);
  if (onFiles) {
    /* The native clone of a disk of files is not available on this platform. */
    error = progress != nullptr ? KESTOR_NOTSUPPORTED : KESTOR_UNSUPPORTEDFEATURE;
  } else if (type != CREATETYPE_ZRFS) {
    LogInfo("KESTOR-LIB_CREATE   : Unsupported disk type %d.\n", type);
    error = KESTOR_INVAL;
  } else {
    DiskChain *chain = parent->chain;
    error = chain->interface->NativeSnap(chain, nullptr, progress, progressData);
  }
  if (error != KESTOR_SUCCESS) {
    // This path does not itself require a descriptor path, so the log has to cope with a null one.
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to %s native snapshot child disk '%s' : %s (%d).\n",
            "KestorPrepareOrCreateChildNativeSnap", progress != nullptr ? "prepare" : "create",
            param->descriptorPath != nullptr ? param->descriptorPath : "",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

/* The parent hint of a child: the parent's file name alone when both lie in one directory,
 * else the parent's full path. A new text. */
char *ParentHint(const char *parentPath, const char *childPath) {
  char *parentDir = nullptr;
  char *parentBase = nullptr;
  char *childDir = nullptr;
  File_DirAndBase(parentPath, &parentDir, &parentBase);
  File_DirAndBase(childPath, &childDir, nullptr);
  // Directories are compared without regard to case: a parent in C:\vm and a child in c:\VM count
  // as neighbours, and the hint is the bare file name. A bare name stays valid when both files
  // move together.
  char *hint = WinCrt_stricmp(parentDir, childDir) == 0 ? parentBase
                                                         : Util_MustStrdup(parentPath);
  // When the hint is the base name itself, ownership passes to the caller and it must not be freed
  // here. Only the full-path case leaves the base name over.
  if (hint != parentBase) {
    free(parentBase);
  }
  free(parentDir);
  free(childDir);
  return hint;
}

/*
 * The encryption of a child. The child of an encrypted parent takes the parent's data key, sealed
 * under the caller's ring, so that what it holds is never written in the clear; a child of a
 * disk in the clear is encrypted as a base disk is, when the record asks for it.
 */
KestorError ChildEncryption(KestorHandle *parent, const KestorInfo *parentInfo,
                            const KestorCreateParam *param, DiskLinkEncryption *out,
                            KestorDataKeyList **ownedList) {
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = DiskChainGetInfo(parent->chain, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The first record decides: a data key there means the parent is encrypted, and its ID must
  // travel with the key.
  CryptoDataKey *dataKey = chainInfo->records[0]->dataKey;
  uint32_t keyId = chainInfo->records[0]->keyId;
  if (dataKey == nullptr) {
    error = KestorPrepareCreateEncryption(param, out, ownedList);
  } else {
    // Encryption is forced on with the parent's cipher, even if the record asks for none or names
    // another cipher. Only the ring and the key list are taken from the caller; without them both
    // stay null.
    KestorCreateEncryption given = {1, parentInfo->cipher, nullptr, nullptr};
    if (param->encryption != nullptr) {
      given.ring = param->encryption->ring;
      given.keyList = param->encryption->keyList;
    }
    // The caller's record is const, so a copy carries the replaced encryption. It points at a
    // local, which is good only for the call below.
    KestorCreateParam record = *param;
    record.encryption = &given;
    error = KestorPrepareCreateEncryption(&record, out, ownedList);
    if (error == KESTOR_SUCCESS) {
      // The parent's key joins the list under its old ID, and out->keyId then names that ID as the
      // one the child uses. Doing this after the prepare step matters, because that step is what
      // fills in out->keyList.
      KestorDataKeyListAdd(out->keyList, keyId, dataKey);
      out->keyId = keyId;
    }
  }
  // Freed only at the end because the data key used above was read from its records.
  DiskChainFreeInfo(chainInfo);
  return error;
}

/* The filter and sidecar work of a new child: tracking and sidecars of the parent, its filters. */
KestorError CopyFilterState(KestorHandle *parent, const char *childPath, KestorHandle *child) {
  static const char kName[] = "KestorPostCreateChild";
  // Tracking comes first and its failure fails the whole child, unlike the sidecar clone below,
  // which is only logged.
  KestorError error = Kestor_BlockTrackClone(parent, childPath, child);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KestorError sidecars = KestorSidecarClone(parent, child, nullptr, nullptr);
  if (sidecars != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Sidecar clone failed: %s\n", kName,
            Kestor_ErrorText(sidecars));
  }
  char *filters = nullptr;
  error = Kestor_DBGet(parent, "KMFilters", true, &filters);
  // A successful read with a null value means there is nothing to carry over; the child then gets
  // no KMFilters entry and the step still succeeds.
  if (error == KESTOR_SUCCESS && filters != nullptr) {
    error = KestorDBSet(child, "KMFilters", filters, false, true);
  }
  free(filters);
  return error;
}

/* The child's parent hint, content IDs and type, and what it takes over from the parent. */
KestorError KestorPostCreateChild(KestorHandle *parent, const KestorInfo *parentInfo,
                                  const KestorCreateParam *param, const KeySafeUserRing *ring) {
  // Runs on the files just created, through a handle opened for metadata only. Settings go
  // straight into the child's data base or are gathered in info, which Kestor_UpdateInfo writes
  // near the end. An error skips the remaining required steps, but info and handle are released in
  // any case, and the returned error makes the link creation remove the child's files.
  KestorHandle *child = nullptr;
  KestorError error =
      KestorOpenInt(param->descriptorPath, false, true, KESTOR_POST_CREATE_OPEN_FLAGS,
                    reinterpret_cast<uint64_t>(ring), &child, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KestorInfo *info = nullptr;
  error = Kestor_GetInfo(child, &info);
  if (error == KESTOR_SUCCESS) {
    // The info owns its hint text, so the old one is freed before the new text from ParentHint
    // takes its place.
    free(info->parentFileNameHint);
    info->parentFileNameHint = ParentHint(parentInfo->linkFileNames[0], param->descriptorPath);
    // A fresh child reads the same as its parent, so both IDs start from the parent's: with a
    // parent content ID of 7, the child gets cid 7 and parentCid 7. CreateDigestChild relies on
    // this when it stamps the digest with the parent's ID.
    info->cid = parentInfo->cid;
    info->parentCid = parentInfo->cid;
    info->createType = param->createType;
  }
  if (error == KESTOR_SUCCESS && (param->childFlags & KESTOR_CHILD_ZERO_FCD_UUID) != 0) {
    error = KestorDBSet(child, "fcd.uuid", "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00",
                        false, true);
  }
  if (error == KESTOR_SUCCESS) {
    error = KestorSetDigestMetadata(parent, child, param);
  }
  // A child made as part of a clone, marked by KESTOR_CLONE_CREATING, skips tracking, sidecars and
  // filters, here and again after the update.
  bool filterWork = (param->childFlags & KESTOR_CLONE_CREATING) == 0;
  if (error == KESTOR_SUCCESS && filterWork) {
    error = CopyFilterState(parent, param->descriptorPath, child);
  }
  if (error == KESTOR_SUCCESS) {
    // Until this call the hint, IDs and type exist only in memory. It comes after the steps that
    // can still fail, so a child that fails earlier never gets them written.
    error = Kestor_UpdateInfo(child, info);
  }
  if (error == KESTOR_SUCCESS && filterWork) {
    // Neither this reload nor the filter read below touches error: a failure here is logged and
    // the child is kept.
    KestorError reloaded = KestorSidecarReinit(child, true);
    if (reloaded != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: Failed to reinitialize sidecars: %s.\n",
              "KestorPostCreateChild", Kestor_ErrorText(reloaded));
    }
    char *filters = nullptr;
    KestorError read = Kestor_DBGet(parent, "iofilters", true, &filters);
    if (read != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: Failed to read IO filters: %s.\n",
              "KestorPostCreateChild", Kestor_ErrorText(read));
    }
    free(filters);
  }
  Kestor_FreeInfo(info);
  KestorError closed = Kestor_CloseHandle(child);
  // The first failure wins. A failed close counts only when all else succeeded, and then it fails
  // the create as well.
  return error != KESTOR_SUCCESS ? error : closed;
}

/* The post-create step of a child, as the link creation calls it. */
struct PostCreateChildCall {
  // The pointers are borrowed from MakeSparseChild's frame and arguments, which outlive the link
  // creation that uses them.
  KestorHandle *parent;
  const KestorInfo *parentInfo;
  const KestorCreateParam *param;
  // The ring from the prepared encryption, not the one in the caller's record, so the reopen uses
  // what the link was created with.
  const KeySafeUserRing *ring;
};

// Unpacks the untyped argument of KestorPostCreateFn; data must point to a PostCreateChildCall.
KestorError PostCreateChild(void *data) {
  const PostCreateChildCall *call = static_cast<const PostCreateChildCall *>(data);
  return KestorPostCreateChild(call->parent, call->parentInfo, call->param, call->ring);
}

/* Builds and creates a sparse child of the parent's capacity and runs its post-create step. */
KestorError MakeSparseChild(KestorHandle *parent, const KestorInfo *parentInfo,
                            const KestorCreateParam *param, KestorProgressFn progress,
                            void *progressData) {
  // Works on a copy because the adapter type, capacity and grain are replaced. The caller's
  // capacity is ignored: a child always spans as many sectors as its parent.
  KestorCreateParam child = *param;
  child.adapterType = 1;
  if (KestorCreateTypeIsLegacy(static_cast<int32_t>(child.createType))) {
    KestorGetAdapterType(parent, &child);
  }
  child.capacity = parentInfo->capacity;
  // A grain of 0 becomes 128, while a given one such as 256 is kept.
  child.grain = child.grain != 0 ? child.grain : kDefaultChildGrain;
  // Asked before any file is created, so a refusal leaves nothing to undo.
  KestorError error =
      Kestor_BlockTrackCheckSupported(parent, static_cast<int32_t>(child.createType));
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Block Tracker pre-child creation failed: %s\n",
            "KestorCreateChildSparse", Kestor_ErrorText(error));
    return error;
  }
  ObjLibExtParams *objParams = nullptr;
  // The caller's object parameters win, then the parent's, so that a child lands on the same kind
  // of storage by default. With neither, the -1 below asks for the path's default back end.
  const ObjLibExtParams *given = param->objParams != nullptr ? param->objParams
                                                              : parentInfo->objParams;
  if (given != nullptr) {
    // Copied even when the caller supplied them, so the release at the end frees only what belongs
    // to this method.
    error = Kestor_ObjLibErrorToKestor(ObjLib_CopyExtParams(given, &objParams));
  } else {
    error = Kestor_CreateObjExtParams(child.descriptorPath, child.createType, -1, nullptr,
                                      nullptr, &objParams);
  }
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLinkEncryption encryption = {};
  KestorDataKeyList *ownedList = nullptr;
  error = ChildEncryption(parent, parentInfo, &child, &encryption, &ownedList);
  if (error == KESTOR_SUCCESS) {
    LogCreateChild(&child, objParams, encryption.enabled);
    LogInfo("KESTOR-LIB_CREATE   : CREATE-CHILD: Creating disk backed by '%s'\n",
            ObjLib_GetBEName(objParams->beType));
    // Points at the adjusted copy, not at param, so the post-create step sees the final values.
    PostCreateChildCall call = {parent, parentInfo, &child, encryption.ring};
    // The child's descriptor is written in the parent's encoding. KestorPostCreateChild runs
    // inside this call, and if it fails the new files are removed there.
    error = KestorCreateTypedLink(&child, objParams, &encryption,
                                  static_cast<UnicodeEncoding>(parentInfo->encoding), progress,
                                  progressData, PostCreateChild, &call);
  }
  // Must wait until the link is created, since the encryption may refer to this list. It stays
  // null when the caller brought a list or nothing is encrypted.
  KestorDataKeyListDestroy(ownedList);
  ObjLib_FreeExtParams(&objParams);
  return error;
}

// Checks the child type alone, then the pair of child and parent, and builds only if all pass. The
// record's own faults are found before the parent's info is read.
KestorError SparseChild(KestorHandle *parent, const KestorCreateParam *param,
                        KestorProgressFn progress, void *progressData) {
  int32_t childType = static_cast<int32_t>(param->createType);
  if (!KestorCreateTypeIsChildType(childType)) {
    LogInfo("KESTOR-LIB_CREATE   : Child type makes no sense (%d)\n", childType);
    return KESTOR_INVAL;
  }
  if (param->descriptorPath == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError error = KestorGetInfoInt(parent, &info, false, false, nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  int32_t parentType = static_cast<int32_t>(info->createType);
  // The order of these tests sets the error: a legacy child on a parent that is not legacy is
  // invalid, while a legacy child on a legacy parent gets through to the not-supported answer.
  if (!KestorCanCreateChild(param->createType, parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : %s cannot be a child of %s\n",
            KestorCreateTypeNameRef(childType), KestorCreateTypeNameRef(parentType));
    error = KESTOR_INVAL;
  } else if (!KestorCreateTypeIsParentAllowed(parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : Parent type makes no sense (%d)\n", parentType);
    error = KESTOR_INVAL;
  } else if (KestorCreateTypeIsLegacy(childType) && !KestorCreateTypeIsLegacy(parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid child type (%d)\n", childType);
    error = KESTOR_INVAL;
  } else if (KestorCreateTypeIsLegacy(childType)) {
    /* A legacy child's pieces name their parent's pieces in their own headers: not built. */
    LogInfo("KESTOR-LIB_CREATE   : Create type %d is not supported.\n", childType);
    error = KESTOR_NOTSUPPORTED;
  } else {
    error = MakeSparseChild(parent, info, param, progress, progressData);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : Failed to create link: %s (%d)\n", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    // Reached by refused type pairs as well as by failed creates; the earlier returns leave the
    // parent's tracking as it was.
    Kestor_BlockTrackStop(parent, KESTOR_BLOCKTRACK_SUSPEND);
  }
  Kestor_FreeInfo(info);
  return error;
}

/* The digest child of a child whose parent has a digest: a child of the parent's digest disk
 * beside the child, holding the parent digest's metadata under the child's content ID. *path is
 * the digest child's, NULL when none is made. */
KestorError CreateDigestChild(KestorHandle *parent, const KestorCreateParam *param,
                              KestorProgressFn progress, void *progressData, char **path) {
  static const char kName[] = "Kestor_CreateChild";
  *path = nullptr;
  // Success with a null path tells Kestor_CreateChild that there is no digest to roll back.
  if (!Kestor_HasDigestHandle(parent) || (param->childFlags & KESTOR_CHILD_NO_DIGEST) != 0) {
    return KESTOR_SUCCESS;
  }
  if (param->encryption != nullptr && param->encryption->encrypt != 0) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Cannot enable digest for an encrypted disk.\n", kName);
    return KESTOR_NOTSUPPORTED;
  }
  if (param->descriptorPath == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  // Borrowed from the parent, so it is not closed here.
  KestorHandle *parentDigest = KestorGetDigestDisk(parent);
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(parent, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The index 0xFFFFFFFF leaves out the number: a child "disk.ext" gets the digest file
  // "disk-digest.ext".
  char *digestPath = KestorExtentFileName(param->descriptorPath, 0xFFFFFFFF, "digest");
  KestorCreateParam digest = *param;
  digest.descriptorPath = digestPath;
  digest.encryption = nullptr;
  // With the native flag cleared, the digest child is built as a sparse one even when the main
  // child is a native snapshot.
  digest.childFlags &= ~(KESTOR_CHILD_NATIVE | 0x80u);
  int32_t grain = 0;
  // The digest child follows the grain of the parent's digest disk. A missing or negative value
  // ends up as 0, which MakeSparseChild turns into 128.
  KestorDBGetIntDefault(parentDigest, "grain", &grain, 0);
  digest.grain = grain > 0 ? static_cast<uint32_t>(grain) : 0;
  ObjLibExtParams *objParams = nullptr;
  error = Kestor_CreateDigestObjExtParams(digestPath, digest.createType, -1, param->objParams,
                                          nullptr, &objParams);
  if (error == KESTOR_SUCCESS) {
    digest.objParams = objParams;
    // Re-enters the public create with the digest disk as the parent, so the dirty and type checks
    // apply to it too. The nesting ends at a disk that has no digest of its own.
    error = Kestor_CreateChild(parentDigest, &digest, progress, progressData);
  }
  ObjLib_FreeExtParams(&objParams);
  // A failed create has already removed its files, so only memory is released here. Failures after
  // this point have a finished disk to unlink.
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s : failed to create digest child disk: %s (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    Kestor_FreeInfo(info);
    free(digestPath);
    return error;
  }
  KestorHandle *made = nullptr;
  error = Kestor_OpenByPath(digestPath, OPEN_LOCK | DISKCHAIN_OPEN_PARENTS, 0, &made);
  if (error == KESTOR_SUCCESS) {
    // Writes the parent's in-memory digest into the new disk. The content ID is the parent's,
    // which is also the one the child will start with.
    if (DigestLib_FlushMetaDataToDisk(info->cid, made, parent->digest, info->capacity) !=
        DIGESTLIB_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: could not init child digest disk\n", kName);
      error = KESTOR_DIGEST;
    }
    KestorError closed = Kestor_CloseHandle(made);
    error = error != KESTOR_SUCCESS ? error : closed;
  }
  Kestor_FreeInfo(info);
  if (error != KESTOR_SUCCESS) {
    // The handle was closed above, before its files are unlinked.
    KestorUnlinkNewChild(digestPath, nullptr);
    free(digestPath);
    return error;
  }
  *path = digestPath;
  return KESTOR_SUCCESS;
}

}  // namespace

// Makes the digest child first and the disk itself second. If the digest fails, the disk is never
// begun; if the disk fails, the finished digest is unlinked again. Either way the caller gets the
// error of the step that failed.
KestorError Kestor_CreateChild(KestorHandle *parent, const KestorCreateParam *param,
                               KestorProgressFn progress, void *progressData) {
  static const char kName[] = "Kestor_CreateChild";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (param == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  if (parent == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid disk handle\n");
    return KESTOR_INVAL;
  }
  bool dirty = false;
  KestorError error = KestorIsDirty(parent, &dirty);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to retrieve dirty state: \"%s\" (%d)\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  // A dirty parent is refused before anything is created, the digest child included.
  if (dirty) {
    error = KESTOR_DIRTY;
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to create child disk: %s (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  char *digestPath = nullptr;
  error = CreateDigestChild(parent, param, progress, progressData, &digestPath);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  error = (param->childFlags & KESTOR_CHILD_NATIVE) != 0
              ? NativeChild(parent, param, progress, progressData)
              : SparseChild(parent, param, progress, progressData);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: failed to create child disk: %s (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    // A failed rollback is only logged, so the caller still sees why the child could not be made.
    KestorError removed =
        digestPath != nullptr ? KestorUnlinkNewChild(digestPath, nullptr) : KESTOR_SUCCESS;
    if (removed != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: failed to roll back digest disk: %s (%d).\n", kName,
              Kestor_ErrorText(removed), static_cast<int32_t>(removed));
    }
  }
  // Frees only the path text; after a success the digest disk stays beside the child.
  free(digestPath);
  return error;
}

// Finds the parent through the handle's chain, opens it separately and creates an ordinary child
// on it, so the new disk becomes a second child next to the handle's own.
KestorError KestorCreateSiblingInt(KestorHandle *handle, const KestorCreateParam *param,
                                   KestorProgressFn progress, void *progressData,
                                   bool withDigest) {
  static const char kName[] = "KestorCreateSiblingInt";
  if (handle == nullptr || param == nullptr) {
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // Link 0 is the disk itself and link 1 its parent. A base disk has one link, hence no parent to
  // share.
  if (info->numLinks < 2) {
    Kestor_FreeInfo(info);
    return KESTOR_INVAL;
  }
  const KeySafeUserRing *ring = param->encryption != nullptr ? param->encryption->ring : nullptr;
  KestorHandle *parent = nullptr;
  // Opened read-only and without I/O, as only the parent's metadata is needed here.
  error = KestorOpenInt(info->linkFileNames[1], false, true, OPEN_NOIO | OPEN_RDONLY,
                        reinterpret_cast<uint64_t>(ring), &parent, nullptr, nullptr);
  if (error == KESTOR_SUCCESS) {
    KestorCreateParam child = *param;
    // Only ever adds the flag: withDigest true does not override a caller who already set
    // KESTOR_CHILD_NO_DIGEST.
    child.childFlags |= withDigest ? 0 : KESTOR_CHILD_NO_DIGEST;
    error = Kestor_CreateChild(parent, &child, progress, progressData);
    KestorError closed = Kestor_CloseHandle(parent);
    // The child's outcome is settled by now, so a failed close is logged and does not change the
    // result.
    if (closed != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: failed to close '%s': %s (%d).\n", kName,
              info->linkFileNames[1], Kestor_ErrorText(closed), static_cast<int32_t>(closed));
    }
  }
  Kestor_FreeInfo(info);
  return error;
}

KestorError Kestor_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                       void *progressData) {
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Invalid handle\n", "Kestor_FinalizeCopiedChild");
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->FinalizeCopiedChild(chain, progress, progressData);
}

// Fills in only the create type, grain and descriptor path; the caller must have set up the other
// fields. On failure the record is left untouched, and childPath must live as long as the record
// is used.
KestorError KestorDefaultChildParams(KestorHandle *handle, const char *childPath,
                                     KestorCreateParam *param) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  int32_t parentType = static_cast<int32_t>(info->createType);
  uint64_t capacity = info->capacity;
  Kestor_FreeInfo(info);
  uint32_t grain = kestorSettings.childGrainSectors;
  if (KestorCreateTypeIsLegacy(parentType)) {
    param->createType = CREATETYPE_LEGACY_SPARSE;
    param->grain = 0;
  } else {
    // Rounds up to one table for every grain * 512 sectors and counts 8 sectors for each. With a
    // grain of 128 a table covers 65536 sectors, so 1000000 sectors need 16 tables, or 128 more
    // sectors: 1000128 * 512 = 512065536 bytes. The ull suffix keeps the products in 64 bits.
    uint64_t tables = (capacity + grain * 512ull - 1) / (grain * 512ull);
    // The size tested is that of a child grown to full capacity, not its small initial size. A
    // parent split over several files, or a path that cannot hold a file that large, leads to the
    // 2 GB split type.
    bool oneFile = KestorCreateTypeIsSingleFile(parentType) &&
                   KestorFileSizeSupported(childPath, (capacity + tables * 8) * 512, true);
    param->createType = oneFile ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_2GB_SPARSE;
    param->grain = grain;
  }
  param->descriptorPath = childPath;
  return KESTOR_SUCCESS;
}
