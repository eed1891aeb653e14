/*
 * Private to the asynchronous mode: the framed stream (16-byte headers, at most 52 body bytes
 * kept), its send and receive primitives with the 65,536-byte read-ahead, the counted
 * allocations, the lists, and the context, operations and file objects they serve.
 *
 * Ownership: the context belongs to its session; every object it allocates (operations, file
 * objects, strings, list nodes, buffers) is counted and freed through NfcAioFree; a received
 * string handed to a caller leaves the count through NfcAioRelease. The send primitives are used
 * by the send thread (and the opener before it starts), the receive primitives and the read-ahead
 * by the receive thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nfclib/nfcAio.h"
#include "nfclib/nfcMessage.h"
#include "win32/win32.h"

struct NfcSession;
struct MXUserExclLock;
struct MXUserCondVar;

constexpr uint32_t NFC_AIO_MAGIC = 0xA100DA7A;
constexpr size_t NFC_AIO_HEADER_SIZE = 16;
constexpr size_t NFC_AIO_MAX_BODY_SIZE = 52;
constexpr size_t NFC_AIO_MSG_SIZE = NFC_AIO_HEADER_SIZE + NFC_AIO_MAX_BODY_SIZE;
constexpr uint32_t NFC_AIO_READ_AHEAD_SIZE = 65536;
constexpr uint32_t NFC_AIO_DEFAULT_IO_BUFFER_SIZE = 65536;
constexpr uint32_t NFC_AIO_DEFAULT_BUFFER_SETS = 4;
/* An error reply's text is kept up to this size (NUL included); longer text is read and cut. */
constexpr size_t NFC_AIO_ERROR_TEXT_SIZE = 1024;
constexpr int32_t NFC_AIO_LOCK_RANK = static_cast<int32_t>(0xf0004506);

/* Message types of the stream (requests and their replies share the type). */
enum NfcAioMsgType : uint32_t {
  NFC_AIO_MSG_ERROR = 1,
  NFC_AIO_MSG_OPEN_SESSION = 2,
  NFC_AIO_MSG_CLOSE_SESSION = 3,
  NFC_AIO_MSG_OPEN_FILE = 4,
  NFC_AIO_MSG_CLOSE_FILE = 5,
  NFC_AIO_MSG_IO = 7,
  NFC_AIO_MSG_DDB_SET = 10,
  NFC_AIO_MSG_DDB_GET = 11,
  NFC_AIO_MSG_DDB_LIST = 14,
  NFC_AIO_MSG_PROGRESS = 15,  // a reply; as a request, cancel
  NFC_AIO_MSG_INJECT_ERROR = 17,
};

/* Header fields, then body offsets (from the start of the body) per type. */
constexpr size_t NFC_AIO_HDR_MAGIC = 0;
constexpr size_t NFC_AIO_HDR_TYPE = 4;
constexpr size_t NFC_AIO_HDR_BODY_SIZE = 8;
constexpr size_t NFC_AIO_HDR_OP_ID = 12;

constexpr uint32_t NFC_AIO_BODY_OPEN_SESSION = 24;
constexpr uint32_t NFC_AIO_BODY_CLOSE_SESSION = 4;

constexpr uint32_t NFC_AIO_BODY_OPEN_FILE = 52;
constexpr size_t NFC_AIO_OPEN_PATH_LENGTH = 0;  // 4: the base path's length, 0 in every request
constexpr size_t NFC_AIO_OPEN_TYPE = 16;
constexpr size_t NFC_AIO_OPEN_FLAGS = 20;
constexpr uint32_t NFC_AIO_MAX_PATH_LENGTH = 4095;
/* The open reply. */
constexpr size_t NFC_AIO_OPEN_REPLY_HANDLE = 8;
constexpr size_t NFC_AIO_OPEN_REPLY_TYPE = 16;
constexpr size_t NFC_AIO_OPEN_REPLY_FLAGS = 20;
constexpr size_t NFC_AIO_OPEN_REPLY_CAPACITY = 28;
constexpr size_t NFC_AIO_OPEN_REPLY_SECTOR_SIZE = 36;
constexpr size_t NFC_AIO_OPEN_REPLY_CYLINDERS = 40;
constexpr size_t NFC_AIO_OPEN_REPLY_HEADS = 44;
constexpr size_t NFC_AIO_OPEN_REPLY_SECTORS = 48;
enum : uint32_t { NFC_AIO_OPEN_TYPE_FILE = 0, NFC_AIO_OPEN_TYPE_DISK = 2, NFC_AIO_OPEN_TYPE_OBJECT = 8 };

constexpr uint32_t NFC_AIO_BODY_CLOSE_FILE = 8;
constexpr size_t NFC_AIO_HANDLE = 0;  // close file, I/O and the disk-database requests

constexpr uint32_t NFC_AIO_BODY_IO = 44;
constexpr size_t NFC_AIO_IO_FLAGS = 8;
constexpr size_t NFC_AIO_IO_COMPRESSION = 12;
constexpr size_t NFC_AIO_IO_OFFSET = 16;
constexpr size_t NFC_AIO_IO_TOTAL_LENGTH = 24;
constexpr size_t NFC_AIO_IO_PIECE_OFFSET = 28;
constexpr size_t NFC_AIO_IO_PIECE_LENGTH = 32;
constexpr size_t NFC_AIO_IO_DATA_LENGTH = 36;
constexpr size_t NFC_AIO_IO_REPLY_LAST_OP_ID = 40;

constexpr uint32_t NFC_AIO_BODY_DDB_SET = 16;
constexpr uint32_t NFC_AIO_BODY_DDB_GET = 16;
constexpr uint32_t NFC_AIO_BODY_DDB_LIST = 12;
constexpr size_t NFC_AIO_DDB_KEY_LENGTH = 8;
constexpr size_t NFC_AIO_DDB_VALUE_LENGTH = 12;
constexpr size_t NFC_AIO_DDB_GET_REPLY_LENGTH = 12;
constexpr size_t NFC_AIO_DDB_LIST_REPLY_LENGTH = 8;

constexpr size_t NFC_AIO_ERROR_CODE = 0;
constexpr size_t NFC_AIO_ERROR_DETAIL = 4;
constexpr size_t NFC_AIO_ERROR_TEXT_LENGTH = 12;

constexpr size_t NFC_AIO_PROGRESS_OP_ID = 0;
constexpr size_t NFC_AIO_PROGRESS_DONE = 4;
constexpr size_t NFC_AIO_PROGRESS_TOTAL = 12;

/* One message as built or received: header and the kept body bytes, zeroed before use. */
struct NfcAioMsg {
  uint8_t bytes[NFC_AIO_MSG_SIZE];
};

/* A reusable buffer of the context. */
struct NfcAioBuffer {
  uint8_t *data;
  uint32_t size;
};

struct NfcAioListNode {
  NfcAioListNode *next;
  void *item;
};
struct NfcAioList {
  int32_t count;
  NfcAioListNode *first;
  NfcAioListNode *last;
};

struct NfcAioFile {
  NfcSession *session;
  uint64_t handle;  // the server's
  uint32_t openType;
  uint32_t openFlags;
  uint8_t readOnly;
  uint8_t closing;
  std::atomic<int32_t> outstandingIo;
  int32_t waiters;
  int32_t asyncLockCount;
};

struct NfcAioOp {
  uint32_t type;
  uint32_t opId;
  uint8_t done;
  uint8_t sending;  // the send thread is sending it: nobody else completes it meanwhile
  uint8_t sent;
  NfcAioFile *file;
  NfcErr result;  // the first error stays
  uint64_t *errorDetail;
  NfcAioCallback callback;
  void *argument;
  void *output;
  /* Request fields. */
  NfcAioSessionParams params;
  char *path;
  uint32_t openFlags;
  uint32_t ioFlags;
  uint32_t compressionType;
  uint64_t offset;
  uint32_t totalLength;  // uncompressed
  uint32_t dataLength;   // the bytes of the buffer (differs for pre-compressed data)
  uint64_t handle;
  uint32_t remaining;  // bytes of a read still to arrive
  uint8_t *buffer;
  char *key;
  char *value;
};

struct NfcAioThreadCtx {
  NfcSession *session;
  MXUserExclLock *lock;  // "NfcAioLock"
  MXUserCondVar *condVar;
  std::atomic<uint8_t> wakeUp;
};

struct NfcAioContext {
  int32_t sessionAsyncLockCount;
  uint32_t nextOpId;
  uint32_t flags;
  uint32_t ioBufferSize;
  uint32_t bufferSetCount;
  NfcAioList openFiles;
  NfcAioList ops;  // outstanding, in queue order
  NfcAioListNode *sendCursor;  // the first not yet sent
  uint8_t sendRunning;
  uint8_t receiveRunning;
  HANDLE sendThread;
  HANDLE receiveThread;
  NfcAioBuffer readAhead;
  uint32_t readAheadOffset;
  uint32_t readAheadCount;
  NfcAioBuffer msgBuffer;
  NfcAioBuffer compressBuffer;
  NfcAioBuffer decompressBuffer;
  std::atomic<int32_t> liveObjects;
  std::atomic<bool> tooManyFrees;
  NfcAioThreadCtx *threadCtx;
  NfcErr fatalError;
  uint8_t receiveEnded;
  uint8_t closing;
};

NfcAioContext *NfcAioGetContext(const NfcSession *session);

/* ---- Messages. */
void NfcAioMsgHeader_Init(NfcAioMsg *message, uint32_t type, uint32_t opId, uint32_t bodySize);
uint32_t NfcAioMsg_Magic(const NfcAioMsg *message);
uint32_t NfcAioMsg_Type(const NfcAioMsg *message);
uint32_t NfcAioMsg_BodySize(const NfcAioMsg *message);
uint32_t NfcAioMsg_OpId(const NfcAioMsg *message);
/* Body fields; an access past the 52 kept bytes stops the process. */
void NfcAioMsg_SetU8(NfcAioMsg *message, size_t bodyOffset, uint8_t value);
void NfcAioMsg_SetU32(NfcAioMsg *message, size_t bodyOffset, uint32_t value);
void NfcAioMsg_SetU64(NfcAioMsg *message, size_t bodyOffset, uint64_t value);
uint32_t NfcAioMsg_GetU32(const NfcAioMsg *message, size_t bodyOffset);
uint64_t NfcAioMsg_GetU64(const NfcAioMsg *message, size_t bodyOffset);

/* ---- Send and receive. Failures of the stream are recorded as the fatal session error. */
NfcErr NfcAioSendMessage(NfcSession *session, const NfcAioMsg *message);
NfcErr NfcAioSendData(NfcSession *session, const void *data, size_t size);
NfcErr NfcAioSendString(NfcSession *session, uint32_t length, const char *text);
NfcErr NfcAioGetMessage(NfcSession *session, NfcAioMsg *message);
NfcErr NfcAioRecvData(NfcSession *session, void *buffer, size_t size);
/* Reads and throws away `size` bytes of the stream. */
NfcErr NfcAioDrainData(NfcSession *session, uint64_t size);
/*
 * A counted NUL-terminated string of `length` bytes (nothing for 0: *text untouched). A length
 * whose + 1 wraps or that reaches the NFC memory limit is NFC_SESSION_ERROR.
 */
NfcErr NfcAioRecvString(NfcSession *session, uint32_t length, char **text);
/* The buffer's data with room for `size` bytes, reserved against the NFC memory budget. */
uint8_t *NfcAioGetBuffer(NfcSession *session, NfcAioBuffer *buffer, uint32_t size);
void NfcAioPutBuffer(NfcAioContext *context, NfcAioBuffer *buffer);

/* ---- Counted allocations (NULL on failure) and lists. */
void *NfcAioAlloc(NfcAioContext *context, size_t size);
void *NfcAioCalloc(NfcAioContext *context, size_t size);
char *NfcAioStrdup(NfcAioContext *context, const char *text);
/* Frees *pointer (NULL is ignored) and clears it. */
void NfcAioFree(NfcAioContext *context, void *pointerToPointer);
/* Ownership of *pointer passed to a caller: uncounts it and clears it. */
void NfcAioRelease(NfcAioContext *context, void *pointerToPointer);
/* Logs a count of live objects left (unless too many frees were reported); returns it. */
int32_t NfcAioReportLeaks(NfcAioContext *context);

bool NfcAioList_Append(NfcAioContext *context, NfcAioList *list, void *item);
void *NfcAioList_PopFirst(NfcAioContext *context, NfcAioList *list);
bool NfcAioList_Remove(NfcAioContext *context, NfcAioList *list, void *item);
void *NfcAioList_ItemAt(const NfcAioList *list, int32_t index);

/*
 * ---- The fatal session error: the first non-zero code stays, and it ends both directions of the
 * socket so that neither thread waits on the dead stream.
 */
void NfcAioLogFatalSessionErrorLocked(NfcSession *session, NfcErr code);
void NfcAioLogFatalSessionError(NfcSession *session, NfcErr code);

/*
 * The context without threads (flags, buffer sizes, "NfcAioLock" and its condition variable,
 * TCP_NODELAY) and its clean-up; the stream primitives work once it exists.
 */
NfcErr NfcAioInitSession(NfcSession *session, const NfcAioSessionParams *params);
void NfcAioCleanupSession(NfcSession *session);
