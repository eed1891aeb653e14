/*
 * The asynchronous mode of an NFC session: many disk requests outstanding on one session at
 * once. A caller queues an operation and either waits for it (no callback: the call returns the
 * operation's result) or gets NFC_ASYNC and its callback later, exactly once, with (result,
 * argument, output). A send thread turns queued operations into requests of the framed stream, a
 * receive thread matches replies to operations by id, fills results and completes operations.
 *
 * Everything of the mode is guarded by the one lock "NfcAioLock" with one condition variable;
 * callbacks and progress callbacks run without it, on the receive thread (or the caller's thread
 * for a waited request). The first fatal error of the stream (a failed send or receive, a reply
 * that breaks the protocol) faults the session: every outstanding and every later request fails
 * with it. The session stays open until NfcSessionClose, which closes the mode first.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMessage.h"

struct NfcSession;
struct NfcAioFile;

/* The 24 bytes of the open-session request, sent unchanged. */
struct NfcAioSessionParams {
  uint32_t flags;           // NFC_AIO_FLAG_*
  uint32_t ioBufferSize;    // 0: 65,536
  uint32_t bufferSetCount;  // 0: 4
  uint32_t serverLogLevel;  // with NFC_AIO_FLAG_SERVER_LOG_LEVEL
  uint32_t serverBufferSets;
  uint32_t serverThreadLimit;
};
constexpr uint32_t NFC_AIO_FLAG_SERVER_LOG_LEVEL = 0x1;
constexpr uint32_t NFC_AIO_FLAG_NO_READ_AHEAD = 0x400;

/* I/O flags of NfcAio_AIO. */
constexpr uint32_t NFC_AIO_IO_READ = 0x1;
constexpr uint32_t NFC_AIO_IO_SYNC = 0x2;
constexpr uint32_t NFC_AIO_IO_PRECOMPRESSED = 0x4;

/* What a disk open hands its caller. */
struct NfcAioOpenResult {
  NfcAioFile *file;
  uint32_t flags;
  uint64_t capacity;  // bytes
  uint32_t sectorSize;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
};

/* output: the request's output (open result, value pointer, key list) or NULL. */
using NfcAioCallback = void (*)(NfcErr result, void *argument, void *output);

bool NfcAio_IsSessionOpen(const NfcSession *session);
NfcErr NfcAio_OpenSession(NfcSession *session, const NfcAioSessionParams *params);
/* Opens a disk (open type 2) with the disk library's open flags. */
NfcErr NfcAio_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                       NfcAioOpenResult *openResult, uint64_t *errorDetail,
                       NfcAioCallback callback, void *argument);
/*
 * A read or write of `length` bytes at `offset`, or (NFC_AIO_IO_SYNC alone) a sync. With
 * NFC_AIO_IO_PRECOMPRESSED the buffer holds `length` compressed bytes and
 * compression->typeOrUncompressedLength gives the uncompressed length; otherwise `compression`
 * may be NULL. The buffer must stay valid until the request completed.
 */
NfcErr NfcAio_AIO(NfcAioFile *file, uint32_t ioFlags, uint32_t compressionType, uint64_t offset,
                  uint32_t length, void *buffer, const NfcCompressionInfo *compression,
                  uint64_t *errorDetail, NfcAioCallback callback, void *argument);
NfcErr NfcAio_Sync(NfcAioFile *file, uint64_t *errorDetail, NfcAioCallback callback,
                   void *argument);
/* Waits until the file has no outstanding I/O; the fatal error when the session is faulted. */
NfcErr NfcAio_Wait(NfcAioFile *file);
/* The file object is freed when the close completed (or at once in a faulted session). */
NfcErr NfcAio_CloseFile(NfcAioFile *file, uint64_t *errorDetail, NfcAioCallback callback,
                        void *argument);
NfcErr NfcAio_DDBSet(NfcAioFile *file, const char *key, const char *value, uint64_t *errorDetail,
                     NfcAioCallback callback, void *argument);
/* *value: a heap text (free()) or NULL when the server has none. */
NfcErr NfcAio_DDBGet(NfcAioFile *file, const char *key, char **value, uint64_t *errorDetail,
                     NfcAioCallback callback, void *argument);
/* The key list is freed with NfcFssrvr_FreeDDBList. */
NfcErr NfcAio_DDBEnum(NfcAioFile *file, uint64_t *errorDetail, NfcDDBList *keyList,
                      NfcAioCallback callback, void *argument);
NfcErr NfcAio_ReleaseFileAsyncLock(NfcAioFile *file, int32_t *count);
/* Closes the mode: every open file, the close-session exchange, both threads. */
void NfcAio_CloseSession(NfcSession *session);
