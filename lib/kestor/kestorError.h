/*
 * The disk library's error model: the KestorError value, the converters that turn the results of
 * the lower libraries into one, the texts that follow the nesting down to the lower library's own
 * message, and the host API's error table (QelError).
 *
 * A KestorError is 32 bits: the disk-library code (KestorErrorCode) in the low byte, and for some
 * codes the error of the lower library that caused it in the upper bits:
 *   IOMGR        an AIOMgrError shifted left by 8, cut to 32 bits
 *   FILEIO       a FileIOStatus in bits 12-15 (bits 8-11 are 0)
 *   SYSTEM       an operating-system error in bits 16-31
 *   CRYPTO, KEYSAFE, NBD, THIRDPARTY, CHANGETRACK, FILTLIB   the lower code from bit 8
 *   PLUGIN       the low 16 bits of a QelError in bits 8-23
 *   SNAPSHOT     a KestorSnapshotError from bit 8 (above LAST reads as LAST)
 *   OBJLIB       an ObjLibError shifted left by 8, cut to 32 bits
 *   any other    a plain detail shifted left by 8 (almost always 0)
 * A result is a success when its low byte is 0, whatever the upper bits hold; ASYNC is not a
 * failure but says that the caller's completion callback finishes the operation.
 *
 * The converters never turn a failure into a success: a lower failure whose nested detail reads
 * as success (an operating-system error of 0 left behind by a failed call, a nested status of 0)
 * becomes FILEIO with the file library's generic status 2.
 *
 * State: none but the localized-text cache of the host table, filled once per row with an atomic
 * compare-and-set and kept until the process ends. Every call may come from any thread. Texts are
 * static (or owned by the lower library) and never freed by callers.
 */
#pragma once

#include <cstdint>

#include "aiomgr/aioMgr.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "public/qelError.h"

using KestorError = uint32_t;

enum KestorErrorCode : uint32_t {
  KESTOR_SUCCESS = 0,
  KESTOR_INVAL = 1,
  KESTOR_NOINIT = 2,
  KESTOR_ASYNC = 3,
  KESTOR_NOIO = 4,
  KESTOR_PARTIALCHAIN = 5,
  KESTOR_RDONLY = 6,
  KESTOR_IOMGR = 7,
  KESTOR_FILEIO = 8,
  KESTOR_SYSTEM = 9,
  KESTOR_CRYPTO = 10,
  KESTOR_KEYSAFE = 11,
  KESTOR_TOOBIGFORFS = 12,
  KESTOR_NOSPACE = 13,
  KESTOR_NEEDSREPAIR = 14,
  KESTOR_INVALIDDISK = 15,
  KESTOR_PERMISSIONS = 16,
  KESTOR_OUTOFRANGE = 17,
  KESTOR_CID_MISMATCH = 18,
  KESTOR_CANTSHRINK = 19,
  KESTOR_INVALIDDEVICE = 20,
  KESTOR_PARTMISMATCH = 21,
  KESTOR_UNSUPPORTEDDISKVERSION = 22,
  KESTOR_OPENPARENT = 23,
  KESTOR_NOTSUPPORTED = 24,
  KESTOR_FILENOTFOUND = 25,
  KESTOR_NEEDKEY = 26,
  KESTOR_NOKEYOVERRIDE = 27,
  KESTOR_NOTENCRYPTED = 28,
  KESTOR_NOKEY = 29,
  KESTOR_INVALIDPARTITIONTABLE = 30,
  KESTOR_NOTNORMAL = 31,
  KESTOR_NOTENCDESC = 32,
  KESTOR_CANCELLED = 33,
  KESTOR_NBD = 34,
  KESTOR_NOTZRFS = 35,
  KESTOR_BLKLSTDEPRECATED = 36,
  KESTOR_RAWTOOBIG = 37,
  KESTOR_FILENOPERMISSION = 38,
  KESTOR_FILEEXISTS = 39,
  KESTOR_TOOMANYOPENFILES = 40,
  KESTOR_TOOMANYREDO = 41,
  KESTOR_RAWTOOSMALL = 42,
  KESTOR_INVALIDCHAIN = 43,
  KESTOR_THIRDPARTY = 44,
  KESTOR_NAMETOOLONG = 45,
  KESTOR_CMPRDONLY = 46,
  KESTOR_CANTCMP = 47,
  KESTOR_CMPUNSUP = 48,
  KESTOR_INVALIDMULTIWRITER = 49,
  KESTOR_GENFILE = 50,
  KESTOR_INVCHILDGEN = 51,
  KESTOR_INVGENATTACH = 52,
  KESTOR_INVGENCREATE = 53,
  KESTOR_INVGENCREATEOPENCHAIN = 54,
  KESTOR_UPDATEGEN = 55,
  KESTOR_ZLIB = 56,
  KESTOR_UNSUPPORTEDFEATURE = 57,
  KESTOR_NOPERMISSION = 58,
  KESTOR_MARKEDASNODELETE = 59,
  KESTOR_CHANGETRACK = 60,
  KESTOR_ENCODING = 61,
  KESTOR_PLUGIN = 62,
  KESTOR_NODEVICE = 63,
  KESTOR_UNSUPPORTEDDEVICE = 64,
  KESTOR_FALLBACK = 65,
  KESTOR_DIGEST = 66,
  KESTOR_CAPACITY_MISMATCH = 67,
  KESTOR_PARENT_NOTALLOWED = 68,
  KESTOR_ATTACH_ROOTLINK = 69,
  KESTOR_OPENRDONLY = 70,
  KESTOR_BUSY = 71,
  KESTOR_SNAPSHOT = 72,
  KESTOR_RAWDISKINUSE = 73,
  KESTOR_WRONLY = 74,
  KESTOR_OBJLIB = 75,
  KESTOR_OBJ_HOSTEDIO_REQUIRED = 76,
  KESTOR_INVALID_POLICY = 77,
  KESTOR_FILTLIB = 78,
  KESTOR_DIRTY = 79,
  KESTOR_X_FS = 80,
};
constexpr uint32_t KESTOR_ERROR_COUNT = 81;

/* The sub-error of SNAPSHOT. */
enum KestorSnapshotError : uint32_t {
  KESTOR_SNAPSHOT_TOOMANY_LEVELS = 0,
  KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS = 1,
  KESTOR_SNAPSHOT_LAST = 2,
};

/*
 * `code` with `sub` nested: IOMGR, FILEIO, SYSTEM, OBJLIB and FILTLIB go through their
 * converters; every other code gives (sub << 8) | code, cut to 32 bits. (0, 0) is success.
 */
KestorError Kestor_ComposeError(uint32_t code, int64_t sub);
/*
 * 0 success; 2 the thread's last operating-system error (as Kestor_Win32ErrorToKestor, but a last
 * error of 0 stays the failure FILEIO with status 2); 3 FILEEXISTS; 6 FILENOTFOUND;
 * 7 FILENOPERMISSION; 8 NAMETOOLONG; 10 and 11 NOSPACE; any other s (s << 12) | FILEIO.
 */
KestorError Kestor_FileIOErrorToKestor(FileIOStatus status);
/* 0 success; 2, 4, 12, 80, 112 and 206 their own codes; any other (e << 16) | SYSTEM. */
KestorError Kestor_Win32ErrorToKestor(uint32_t osError);
/*
 * By the code byte: 0 success; 2 the nested operating-system error; 3 the nested file status;
 * 11 RDONLY; otherwise (e << 8) | IOMGR.
 */
KestorError Kestor_IoMgrErrorToKestor(AIOMgrError error);
/*
 * By the object library's generic code (ObjLib_ErrCode): 0 success; 1, 2 and 4 the nested
 * I/O-manager, file or operating-system error; 7 RDONLY; 9 INVAL; 11 UNSUPPORTEDFEATURE;
 * 14 CANCELLED; 15 ASYNC; 21 SNAPSHOT with TOOMANY_SNAPSHOTS; 22 UNSUPPORTEDDEVICE;
 * 23 INVALID_POLICY; otherwise (e << 8) | OBJLIB.
 */
KestorError Kestor_ObjLibErrorToKestor(ObjLibError error);
/*
 * The filter codes that have a disk-library counterpart become it; the others (1 to 33) are
 * nested in FILTLIB. A code above 33 stops the process (NOT_REACHED).
 */
KestorError Kestor_FiltLibErrorToKestor(uint32_t filterCode);
/* 0 for 0, else (code << 8) | CHANGETRACK. */
KestorError Kestor_ChangeTrackErrorToKestor(uint32_t code);
/* 0 for 0, else ((error & 0xffff) << 8) | PLUGIN. */
KestorError Kestor_PluginErrorToKestor(QelError error);

/*
 * The full message of an error, message id included, following the nesting to the lower
 * library's text. A code of 81 or more logs one line and gives the "invalid" text.
 */
const char *Kestor_Err2MsgString(KestorError error);
/* The same text without its message id: what the disk library's log lines print. */
const char *Kestor_ErrorText(KestorError error);
/* The filter library's message of a code 0..33; any other code stops the process (NOT_REACHED). */
const char *FiltLib_ErrorMessage(uint32_t code);

/* The message of the host table's first row with this code, or of QEL_E_FAIL (its last row). */
const char *QelErrTable_MessageString(uint16_t code);
/* That row's localized text, made on first use and kept in the row for the life of the process. */
const char *QelErrTable_LocalizedText(uint16_t code);
