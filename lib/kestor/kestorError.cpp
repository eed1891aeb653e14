/*
 * The disk library's error values, their converters and their texts.
 */
#include "kestor/kestorError.h"

#include <algorithm>
#include <iterator>

#include "crypto/crypto.h"
#include "kestor/changeTrackerError.h"
#include "kestor/nbdError.h"
#include "err/err.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/msgfmt.h"
#include "public/filtlib_error.h"
#include "public/verify.h"
#include "win32/win32.h"

#include "win32/winCrtPoison.h"

namespace {

#define KESTOR_MSG(name, text) MSG_MAGIC "(msg.kestor." #name ")" text

/* The code table, indexed by code. */
const char *const kKestorMessages[KESTOR_ERROR_COUNT] = {
    KESTOR_MSG(SUCCESS, "The operation completed successfully"),
    KESTOR_MSG(INVAL, "One of the parameters supplied is invalid"),
    KESTOR_MSG(NOINIT, "The disk library has not been initialized"),
    KESTOR_MSG(ASYNC, "Operation completes asynchronously"),
    KESTOR_MSG(NOIO, "The called function requires the virtual disk to be opened for I/O"),
    KESTOR_MSG(PARTIALCHAIN, "The chain of virtual disks is incomplete"),
    KESTOR_MSG(RDONLY,
               "This function requires virtual disk write access but was called on a virtual "
               "disk that is opened as read-only"),
    KESTOR_MSG(IOMGR, "XXX I/O Manager error should follow"),
    KESTOR_MSG(FILEIO, "XXX File Library error should follow"),
    KESTOR_MSG(SYSTEM, "XXX System error should follow"),
    KESTOR_MSG(CRYPTO, "XXX Crypto error should follow"),
    KESTOR_MSG(KEYSAFE, "XXX Key safe error should follow"),
    KESTOR_MSG(TOOBIGFORFS, "The destination file system does not support files of this size"),
    KESTOR_MSG(NOSPACE, "There is not enough space on the file system for the selected operation"),
    KESTOR_MSG(NEEDSREPAIR, "The specified virtual disk needs repair"),
    KESTOR_MSG(INVALIDDISK, "The file specified is not a virtual disk"),
    KESTOR_MSG(PERMISSIONS, "Insufficient permissions to access the virtual disk"),
    KESTOR_MSG(OUTOFRANGE,
               "You have requested access to an area of the virtual disk that is out of bounds"),
    KESTOR_MSG(CID_MISMATCH,
               "The parent of this virtual disk has been modified since the child was created"),
    KESTOR_MSG(CANTSHRINK, "The virtual disk cannot be shrunk"),
    KESTOR_MSG(INVALIDDEVICE, "The specified device is not a valid physical disk device"),
    KESTOR_MSG(PARTMISMATCH,
               "The partition table on the physical disk has changed since the disk was "
               "created. Remove the physical disk from the virtual machine, then add it again"),
    KESTOR_MSG(UNSUPPORTEDDISKVERSION,
               "The version of the virtual disk is newer than the version supported by this "
               "program"),
    KESTOR_MSG(OPENPARENT, "The parent of this virtual disk could not be opened"),
    KESTOR_MSG(NOTSUPPORTED, "The specified feature is not supported by this version"),
    KESTOR_MSG(FILENOTFOUND, "The system cannot find the file specified"),
    KESTOR_MSG(NEEDKEY, "A key is required to open the virtual disk"),
    KESTOR_MSG(NOKEYOVERRIDE,
               "Will not create an unencrypted child of an encrypted disk without explicit "
               "request"),
    KESTOR_MSG(NOTENCRYPTED, "The virtual disk is not encrypted"),
    KESTOR_MSG(NOKEY, "None of the supplied keys unlocks the virtual disk"),
    KESTOR_MSG(INVALIDPARTITIONTABLE, "The partition table is invalid"),
    KESTOR_MSG(NOTNORMAL, "The virtual disk is not of a kind that allows this operation"),
    KESTOR_MSG(NOTENCDESC, "The descriptor is not an encrypted descriptor"),
    KESTOR_MSG(CANCELLED, "Operation was cancelled"),
    KESTOR_MSG(NBD, "XXX Network block device error should follow"),
    KESTOR_MSG(NOTZRFS, "The file system is not ZRFS"),
    KESTOR_MSG(BLKLSTDEPRECATED, "Block lists are no longer supported"),
    KESTOR_MSG(RAWTOOBIG, "The physical disk is too big"),
    KESTOR_MSG(FILENOPERMISSION, "Insufficient permission to access file"),
    KESTOR_MSG(FILEEXISTS, "The file already exists"),
    KESTOR_MSG(TOOMANYOPENFILES, "Reached the host's limit for open files"),
    KESTOR_MSG(TOOMANYREDO, "Too many redo logs in the disk chain"),
    KESTOR_MSG(RAWTOOSMALL, "The physical disk is too small"),
    KESTOR_MSG(INVALIDCHAIN,
               "Invalid disk chain: cannot mix Quarl & hosted style disks in the same chain"),
    KESTOR_MSG(THIRDPARTY, "Third Party Image error description should follow"),
    KESTOR_MSG(NAMETOOLONG, "The filename is too long"),
    KESTOR_MSG(CMPRDONLY, "A compressed virtual disk can only be opened read-only"),
    KESTOR_MSG(CANTCMP, "The virtual disk cannot be compressed"),
    KESTOR_MSG(CMPUNSUP, "The compression of the virtual disk is not supported"),
    KESTOR_MSG(INVALIDMULTIWRITER, "The virtual disk cannot be shared by several writers"),
    KESTOR_MSG(GENFILE, "The generation file of the virtual disk is invalid"),
    KESTOR_MSG(INVCHILDGEN, "The generation of the child disk is invalid"),
    KESTOR_MSG(INVGENATTACH, "Cannot attach a disk of another generation"),
    KESTOR_MSG(INVGENCREATE, "Cannot create a disk of this generation"),
    KESTOR_MSG(INVGENCREATEOPENCHAIN, "Cannot create a generation while the chain is open"),
    KESTOR_MSG(UPDATEGEN, "The generation of the virtual disk could not be updated"),
    KESTOR_MSG(ZLIB, "The compression library reported an error"),
    KESTOR_MSG(UNSUPPORTEDFEATURE,
               "The virtual disk requires a feature not supported by this program"),
    KESTOR_MSG(NOPERMISSION, "Insufficient permission to perform this operation"),
    KESTOR_MSG(MARKEDASNODELETE, "The disk cannot be deleted"),
    KESTOR_MSG(CHANGETRACK, "Change tracking error"),
    KESTOR_MSG(ENCODING, "Disk encoding error"),
    KESTOR_MSG(PLUGIN, "Plug-in error should follow"),
    KESTOR_MSG(NODEVICE, "The device does not exist"),
    KESTOR_MSG(UNSUPPORTEDDEVICE, "The operation is not supported on this type of device"),
    KESTOR_MSG(FALLBACK, "The operation must be carried out another way"),
    KESTOR_MSG(DIGEST, "A digest operation has failed"),
    KESTOR_MSG(CAPACITY_MISMATCH, "The capacity of the parent disk differs from the child's"),
    KESTOR_MSG(PARENT_NOTALLOWED, "This kind of virtual disk cannot have a parent"),
    KESTOR_MSG(ATTACH_ROOTLINK, "Cannot attach to the bottom disk of the chain"),
    KESTOR_MSG(OPENRDONLY, "The virtual disk can only be opened read-only"),
    KESTOR_MSG(BUSY, "Insufficient resources to execute the operation at this time"),
    KESTOR_MSG(SNAPSHOT, "Snapshot error to follow"),
    KESTOR_MSG(RAWDISKINUSE, "The physical disk is in use"),
    KESTOR_MSG(WRONLY, "The virtual disk is opened write-only"),
    KESTOR_MSG(OBJLIB, "Object library error"),
    KESTOR_MSG(OBJ_HOSTEDIO_REQUIRED, "The object can only be reached through hosted I/O"),
    KESTOR_MSG(INVALID_POLICY, "Invalid policy specified for virtual disk"),
    KESTOR_MSG(FILTLIB, "Filter Library error"),
    KESTOR_MSG(DIRTY, "The virtual disk was not closed cleanly"),
    KESTOR_MSG(X_FS, "Operation across different filesystems or volumes is invalid."),
};

const char *const kInvalidKestorMessage = KESTOR_MSG(invalid, "Invalid Kestor error");

#define SNAPSHOT_MSG(name, text) MSG_MAGIC "(msg.kestorSnapshot." #name ")" text

const char *const kSnapshotMessages[] = {
    SNAPSHOT_MSG(TOOMANY_LEVELS, "The number of snapshot levels has exceeded supported limits"),
    SNAPSHOT_MSG(TOOMANY_SNAPSHOTS,
                 "The number of snapshots for this file has exceeded supported limits"),
    SNAPSHOT_MSG(LAST, "Invalid snapshot error"),
};

#define V2I_MSG(name, text) MSG_MAGIC "(msg.v2iutil." #name ")" text

/* The image bridge's errors (THIRDPARTY), indexed by its code. */
const char *const kImageBridgeMessages[] = {
    V2I_MSG(SUCCESS, "The operation completed successfully"),
    V2I_MSG(NOT_IMPLEMENTED, "This functionality is not implemented"),
    V2I_MSG(NOT_INITIALIZED, "The library is not initialized"),
    V2I_MSG(DLL_LOAD_FAILED, "A required DLL could not be loaded"),
    V2I_MSG(OUT_OF_MEMORY, "Could not allocate memory"),
    V2I_MSG(API_NOT_FOUND, "A required API was not found"),
    V2I_MSG(INVALID_INPUT, "Invalid input"),
    V2I_MSG(MULTIPLE_DISKS, "The source computer has more than one disk"),
    V2I_MSG(LAYOUT_CREATION, "Unable to create disk partition layout"),
    V2I_MSG(CHARSET, "A character set specific error occurred"),
    V2I_MSG(NO_WRITE, "Cannot write to the thirdparty image"),
    V2I_MSG(SYSTEM, "A system call failed:"),
    V2I_MSG(V2ILIB, "A library function call on thirdparty extent failed:"),
    V2I_MSG(DLL_VERSION_ERROR, "Could not determine DLL version"),
};

constexpr uint32_t kOsTooManyOpenFiles = 4;

/* What a failure becomes when its nested detail reads as success. */
constexpr KestorError kGenericFileFailure =
    (static_cast<uint32_t>(FILEIO_ERROR) << 12) | KESTOR_FILEIO;

/* The conversion of a lower failure's nested detail, never a success. */
KestorError KeepFailure(KestorError nested) {
  return (nested & 0xFF) == KESTOR_SUCCESS ? kGenericFileFailure : nested;
}

}  // namespace

KestorError Kestor_ComposeError(uint32_t code, int64_t sub) {
  switch (code) {
    case KESTOR_IOMGR:
      return Kestor_IoMgrErrorToKestor(static_cast<AIOMgrError>(sub));
    case KESTOR_FILEIO:
      return Kestor_FileIOErrorToKestor(static_cast<FileIOStatus>(sub));
    case KESTOR_SYSTEM:
      return Kestor_Win32ErrorToKestor(static_cast<uint32_t>(sub));
    case KESTOR_OBJLIB:
      return Kestor_ObjLibErrorToKestor(static_cast<ObjLibError>(sub));
    case KESTOR_FILTLIB:
      return Kestor_FiltLibErrorToKestor(static_cast<uint32_t>(sub));
    default:
      return static_cast<uint32_t>(static_cast<uint64_t>(sub) << 8) | code;
  }
}

KestorError Kestor_FileIOErrorToKestor(FileIOStatus status) {
  switch (status) {
    case FILEIO_SUCCESS:
      return KESTOR_SUCCESS;
    case FILEIO_ERROR:
      // The call failed whatever its last error says; 0 there must not read as success.
      return KeepFailure(Kestor_Win32ErrorToKestor(GetLastError()));
    case FILEIO_EXISTS:
      return KESTOR_FILEEXISTS;
    case FILEIO_NOT_FOUND:
      return KESTOR_FILENOTFOUND;
    case FILEIO_NO_PERMISSION:
      return KESTOR_FILENOPERMISSION;
    case FILEIO_NAME_TOO_LONG:
      return KESTOR_NAMETOOLONG;
    case FILEIO_NO_SPACE:
    case FILEIO_QUOTA_EXCEEDED:
      return KESTOR_NOSPACE;
    default:
      return (static_cast<uint32_t>(status) << 12) | KESTOR_FILEIO;
  }
}

KestorError Kestor_Win32ErrorToKestor(uint32_t osError) {
  switch (osError) {
    case ERROR_SUCCESS:
      return KESTOR_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return KESTOR_FILENOTFOUND;
    case kOsTooManyOpenFiles:
      return KESTOR_TOOMANYOPENFILES;
    case ERROR_INVALID_ACCESS:
      return KESTOR_FILENOPERMISSION;
    case ERROR_FILE_EXISTS:
      return KESTOR_FILEEXISTS;
    case ERROR_DISK_FULL:
      return KESTOR_NOSPACE;
    case ERROR_FILENAME_EXCED_RANGE:
      return KESTOR_NAMETOOLONG;
    default:
      return (osError << 16) | KESTOR_SYSTEM;
  }
}

KestorError Kestor_IoMgrErrorToKestor(AIOMgrError error) {
  uint64_t detail = error >> 16;
  switch (error & 0xFF) {
    case AIOMGR_ERROR_SUCCESS:
      return KESTOR_SUCCESS;
    case AIOMGR_ERROR_OS:
      return KeepFailure(Kestor_Win32ErrorToKestor(static_cast<uint32_t>(detail)));
    case AIOMGR_ERROR_FILEIO:
      return KeepFailure(Kestor_FileIOErrorToKestor(static_cast<FileIOStatus>(detail)));
    case AIOMGR_ERROR_RDONLY:
      return KESTOR_RDONLY;
    default:
      return static_cast<uint32_t>(error << 8) | KESTOR_IOMGR;
  }
}

KestorError Kestor_ObjLibErrorToKestor(ObjLibError error) {
  uint64_t detail = error >> 16;
  switch (ObjLib_ErrCode(error)) {
    case OBJLIB_SUCCESS:
      return KESTOR_SUCCESS;
    case OBJLIB_AIOMGR:
      return KeepFailure(Kestor_IoMgrErrorToKestor(detail));
    case OBJLIB_FILEIO:
      return KeepFailure(Kestor_FileIOErrorToKestor(static_cast<FileIOStatus>(detail)));
    case OBJLIB_SYSTEM:
      return KeepFailure(Kestor_Win32ErrorToKestor(static_cast<uint32_t>(detail)));
    case OBJLIB_READONLY:
      return KESTOR_RDONLY;
    case OBJLIB_INVALID:
      return KESTOR_INVAL;
    case OBJLIB_UNSUPPORTED:
      return KESTOR_UNSUPPORTEDFEATURE;
    case OBJLIB_CANCELLED:
      return KESTOR_CANCELLED;
    case OBJLIB_SNAPSHOT_ASYNC:
      return KESTOR_ASYNC;
    case OBJLIB_TOOMANY_SNAPSHOTS:
      return (KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS << 8) | KESTOR_SNAPSHOT;
    case OBJLIB_INCOMPATIBLE_OBJECT:
      return KESTOR_UNSUPPORTEDDEVICE;
    case OBJLIB_INVALID_POLICY:
      return KESTOR_INVALID_POLICY;
    default:
      return static_cast<uint32_t>(error << 8) | KESTOR_OBJLIB;
  }
}

KestorError Kestor_FiltLibErrorToKestor(uint32_t filterCode) {
  switch (filterCode) {
    case FILTLIB_SUCCESS:
      return KESTOR_SUCCESS;
    case FILTLIB_BAD_PARAM:
      return KESTOR_INVAL;
    case FILTLIB_ASYNC:
      return KESTOR_ASYNC;
    case FILTLIB_NO_IO:
      return KESTOR_NOIO;
    case FILTLIB_READ_ONLY:
      return KESTOR_RDONLY;
    case FILTLIB_NO_SPACE:
      return KESTOR_NOSPACE;
    case FILTLIB_OUT_OF_RANGE:
      return KESTOR_OUTOFRANGE;
    case FILTLIB_INVALID_DISK:
      return KESTOR_INVALIDDISK;
    case FILTLIB_NOT_SUPPORTED:
      return KESTOR_UNSUPPORTEDFEATURE;
    case FILTLIB_CANCELLED:
      return KESTOR_CANCELLED;
    case FILTLIB_ALREADY_EXISTS:
      return KESTOR_FILEEXISTS;
    case FILTLIB_BUSY:
      return KESTOR_BUSY;
    case FILTLIB_NO_ACCESS:
      return KESTOR_NOPERMISSION;
    default:
      if (filterCode >= FILTLIB_ERROR_COUNT) {
        NOT_REACHED();
      }
      return (filterCode << 8) | KESTOR_FILTLIB;
  }
}

KestorError Kestor_ChangeTrackErrorToKestor(uint32_t code) {
  return code == 0 ? KESTOR_SUCCESS : (code << 8) | KESTOR_CHANGETRACK;
}

KestorError Kestor_PluginErrorToKestor(QelError error) {
  return error == 0 ? KESTOR_SUCCESS : (static_cast<uint32_t>(error & 0xFFFF) << 8) | KESTOR_PLUGIN;
}

const char *Kestor_Err2MsgString(KestorError error) {
  uint32_t code = error & 0xFF;
  uint32_t sub = error >> 8;
  switch (code) {
    case KESTOR_OBJLIB:
      return ObjLib_Err2MsgString(sub);
    case KESTOR_FILTLIB:
      return FiltLib_ErrorMessage(sub);
    case KESTOR_IOMGR:
      return AIOMgr_Err2MsgString(sub);
    case KESTOR_FILEIO:
      return FileIO_MsgError(static_cast<FileIOStatus>((error >> 12) & 0xF));
    case KESTOR_SYSTEM:
      return Err_CodeToText(error >> 16);
    case KESTOR_CRYPTO:
      return CryptoError_ToMsg(static_cast<CryptoError>(sub));
    case KESTOR_KEYSAFE:
      return KeySafeError_ToMsg(static_cast<KeySafeError>(sub));
    case KESTOR_NBD:
      return NBD_Err2MsgString(static_cast<int32_t>(std::min<uint32_t>(sub, NBD_ERR_COUNT)));
    case KESTOR_THIRDPARTY:
      return sub < std::size(kImageBridgeMessages) ? kImageBridgeMessages[sub] : "invalid V2IErr";
    case KESTOR_CHANGETRACK:
      return ChangeTracker_ErrorText(sub);
    case KESTOR_PLUGIN:
      return QelErrTable_MessageString(static_cast<uint16_t>(sub));
    case KESTOR_SNAPSHOT:
      return kSnapshotMessages[std::min<uint32_t>(sub, KESTOR_SNAPSHOT_LAST)];
    default:
      if (code >= KESTOR_ERROR_COUNT) {
        LogInfo("KESTOR-LIB_ERROR   : Err2MsgString: invalid KestorError: 0x%x\n", error);
        return kInvalidKestorMessage;
      }
      return kKestorMessages[code];
  }
}

const char *Kestor_ErrorText(KestorError error) {
  const char *text = Kestor_Err2MsgString(error);
  if (text == nullptr) {
    return nullptr;
  }
  const char *afterId = MsgFmt_TextAfterId(text);
  return afterId != nullptr ? afterId : text;
}

const char *FiltLib_ErrorMessage(uint32_t code) {
  if (code >= FILTLIB_ERROR_COUNT) {
    NOT_REACHED();
  }
  return FILTLIB_ERROR_TEXTS[code];
}
