/*
 * The framed stream of the asynchronous mode: messages, send and receive with the read-ahead
 * buffer, strings and buffers, counted allocations and lists, and the fatal session error.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcSession.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

// Sizes the stack buffer through which NfcAioDrainData discards bytes: a drain of 2,500 bytes
// takes three receives, of 1,024, 1,024 and 452 bytes.
constexpr size_t kDrainPiece = 1024;

const char *Side(const NfcSession *session) {
  return session->role == NFC_ROLE_CLIENT ? "Cln" : "Srv";
}

// Offsets here count from the start of the message, header included; the body accessors add the 16
// header bytes themselves.
void Put(NfcAioMsg *message, size_t offset, uint64_t value, size_t width) {
  Nfc_PutLE(message->bytes, NFC_AIO_MSG_SIZE, offset, value, width);
}

uint64_t Get(const NfcAioMsg *message, size_t offset, size_t width) {
  return Nfc_GetLE(message->bytes, NFC_AIO_MSG_SIZE, offset, width);
}

/* The counted object's count goes down; the first surplus is logged once. */
void Uncount(NfcAioContext *context, const char *caller) {
  int32_t old = context->liveObjects.load();
  do {
    // A failed exchange reloads `old`, so this test runs again on the fresh count, and two threads
    // releasing the last object cannot drive it below zero.
    if (old <= 0) {
      // The flag is never cleared here; besides silencing later surplus reports it also makes
      // NfcAioReportLeaks keep quiet.
      if (!context->tooManyFrees.exchange(true)) {
        NfcLog_Error("%s: Too many deallocations!\n", caller);
      }
      return;
    }
  } while (!context->liveObjects.compare_exchange_weak(old, old - 1));
}

// A failed allocation passes through as NULL and uncounted, so the count covers just the memory
// that someone has to give back.
void *Counted(NfcAioContext *context, void *memory) {
  if (memory != nullptr) {
    context->liveObjects.fetch_add(1);
  }
  return memory;
}

// Recording the error takes "NfcAioLock", so a caller of the receive primitives must not already
// hold that lock.
NfcErr RecvFailed(NfcSession *session, NfcErr result) {
  NfcLog_Error("%s: Failed to receive data: %s\n", "NfcAioRecvData", NfcErr_Name(result));
  NfcAioLogFatalSessionError(session, result);
  return result;
}

}  // namespace

NfcAioContext *NfcAioGetContext(const NfcSession *session) {
  return static_cast<NfcAioContext *>(session->aioContext);
}

/* ---- Messages. */

void NfcAioMsgHeader_Init(NfcAioMsg *message, uint32_t type, uint32_t opId, uint32_t bodySize) {
  // Clears all 68 bytes, so a body field the caller leaves unset goes out as zero. For the same
  // reason the header must be initialised before any body field is set.
  memset(message->bytes, 0, sizeof message->bytes);
  Put(message, NFC_AIO_HDR_MAGIC, NFC_AIO_MAGIC, 4);
  Put(message, NFC_AIO_HDR_TYPE, type, 4);
  Put(message, NFC_AIO_HDR_BODY_SIZE, bodySize, 4);
  Put(message, NFC_AIO_HDR_OP_ID, opId, 4);
}

uint32_t NfcAioMsg_Magic(const NfcAioMsg *message) {
  return static_cast<uint32_t>(Get(message, NFC_AIO_HDR_MAGIC, 4));
}

uint32_t NfcAioMsg_Type(const NfcAioMsg *message) {
  return static_cast<uint32_t>(Get(message, NFC_AIO_HDR_TYPE, 4));
}

uint32_t NfcAioMsg_BodySize(const NfcAioMsg *message) {
  return static_cast<uint32_t>(Get(message, NFC_AIO_HDR_BODY_SIZE, 4));
}

uint32_t NfcAioMsg_OpId(const NfcAioMsg *message) {
  return static_cast<uint32_t>(Get(message, NFC_AIO_HDR_OP_ID, 4));
}

// The body offset is moved past the header: body offset 8 is byte 24 of the message.
void NfcAioMsg_SetU8(NfcAioMsg *message, size_t bodyOffset, uint8_t value) {
  Put(message, NFC_AIO_HEADER_SIZE + bodyOffset, value, 1);
}

void NfcAioMsg_SetU32(NfcAioMsg *message, size_t bodyOffset, uint32_t value) {
  Put(message, NFC_AIO_HEADER_SIZE + bodyOffset, value, 4);
}

// Eight bytes fit up to body offset 44, since 16 + 44 + 8 = 68 is the end of the message.
void NfcAioMsg_SetU64(NfcAioMsg *message, size_t bodyOffset, uint64_t value) {
  Put(message, NFC_AIO_HEADER_SIZE + bodyOffset, value, 8);
}

uint32_t NfcAioMsg_GetU32(const NfcAioMsg *message, size_t bodyOffset) {
  return static_cast<uint32_t>(Get(message, NFC_AIO_HEADER_SIZE + bodyOffset, 4));
}

uint64_t NfcAioMsg_GetU64(const NfcAioMsg *message, size_t bodyOffset) {
  return Get(message, NFC_AIO_HEADER_SIZE + bodyOffset, 8);
}

/* ---- Send and receive. */

NfcErr NfcAioSendMessage(NfcSession *session, const NfcAioMsg *message) {
  uint32_t bodySize = NfcAioMsg_BodySize(message);
  NfcLog_Debug("%s: %s sending msg, opId = %d, type = %d, size = %d\n", __func__, Side(session),
               NfcAioMsg_OpId(message), NfcAioMsg_Type(message), bodySize);
  // The size comes from the message's own header; a larger value would make the send below read
  // past the 68-byte array.
  VERIFY(bodySize <= NFC_AIO_MAX_BODY_SIZE);
  // Header and body leave in one send, and unused body bytes stay behind: an I/O request with its
  // 44-byte body sends 60 bytes.
  NfcErr result = NfcAioSendData(session, message->bytes, NFC_AIO_HEADER_SIZE + bodySize);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: %s send failed: %s\n", __func__, Side(session), NfcErr_Name(result));
  }
  return result;
}

NfcErr NfcAioSendData(NfcSession *session, const void *data, size_t size) {
  NfcLog_Debug("%s: %s sending data, size = %d\n", __func__, Side(session),
               static_cast<int32_t>(size));
  NfcErr result = NfcNet_Send(session, data, size);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to send data: %s\n", __func__, NfcErr_Name(result));
    // Any failed send is fatal to the session, because a frame that may have been cut short leaves
    // the peer unable to tell where the next header starts.
    NfcAioLogFatalSessionError(session, result);
  }
  return result;
}

// `length` excludes the NUL, which is not sent; NfcAioRecvString adds its own on the other side.
// With length 0 `text` is not touched and may be NULL.
NfcErr NfcAioSendString(NfcSession *session, uint32_t length, const char *text) {
  if (length == 0) {
    return NFC_SUCCESS;
  }
  NfcErr result = NfcAioSendData(session, text, length);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to send the string: %s\n", __func__, NfcErr_Name(result));
  }
  return result;
}

NfcErr NfcAioGetMessage(NfcSession *session, NfcAioMsg *message) {
  // A body shorter than 52 bytes leaves the rest zero, so reading a field the peer did not send
  // gives 0 and not bytes of an earlier message.
  memset(message->bytes, 0, sizeof message->bytes);
  NfcErr result = NfcAioRecvData(session, message->bytes, NFC_AIO_HEADER_SIZE);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Recv msg failed: %s\n", __func__, NfcErr_Name(result));
    return result;
  }
  uint32_t bodySize = NfcAioMsg_BodySize(message);
  NfcLog_Debug("%s: %s received msg hdr: opId = %d, type = %d, size = %d\n", __func__,
               Side(session), NfcAioMsg_OpId(message), NfcAioMsg_Type(message), bodySize);
  // The magic is checked before the body size is acted on: in a header that is out of step with
  // the stream, the size means nothing.
  if (NfcAioMsg_Magic(message) != NFC_AIO_MAGIC) {
    NfcLog_Error("%s: %s invalid msg hdr magic # %d, was expecting %d\n", __func__, Side(session),
                 NfcAioMsg_Magic(message), NFC_AIO_MAGIC);
    NfcAioLogFatalSessionError(session, NFC_SESSION_ERROR);
    return NFC_SESSION_ERROR;
  }
  NfcLog_Debug("%s: %s retrieving msg body\n", __func__, Side(session));
  // A body of 60 bytes is split into 52 kept and 8 drained. The header still reports 60
  // afterwards, so NfcAioMsg_BodySize may exceed what the message holds.
  size_t kept = std::min<size_t>(bodySize, NFC_AIO_MAX_BODY_SIZE);
  result = NfcAioRecvData(session, message->bytes + NFC_AIO_HEADER_SIZE, kept);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: %s recv data failed: %s\n", __func__, Side(session), NfcErr_Name(result));
    return result;
  }
  // The surplus has to be read even though nobody uses it, or the next call would take those bytes
  // for a header.
  result = NfcAioDrainData(session, bodySize - kept);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: %s drain data failed: %s\n", __func__, Side(session), NfcErr_Name(result));
  }
  return result;
}

NfcErr NfcAioRecvData(NfcSession *session, void *buffer, size_t size) {
  NfcLog_Debug("%s: %s receiving data, size = %d\n", __func__, Side(session),
               static_cast<int32_t>(size));
  NfcAioContext *context = NfcAioGetContext(session);
  // This path ignores bytes already held in the read-ahead, so the flag must not be switched on
  // once receiving has begun.
  if (context == nullptr || (context->flags & NFC_AIO_FLAG_NO_READ_AHEAD) != 0) {
    NfcErr result = NfcNet_Recv(session, buffer, size);
    return result == NFC_SUCCESS ? result : RecvFailed(session, result);
  }
  // The buffer is allocated on the first call; later calls ask for the same size and get the same
  // memory back with its unread bytes intact.
  if (NfcAioGetBuffer(session, &context->readAhead, NFC_AIO_READ_AHEAD_SIZE) == nullptr) {
    return RecvFailed(session, NFC_NO_MEMORY);
  }
  auto *out = static_cast<uint8_t *>(buffer);
  // Bytes read earlier come first to keep stream order. With 100 held and 16 wanted, 16 are
  // copied, the offset moves on by 16 and 84 remain.
  size_t taken = std::min<size_t>(context->readAheadCount, size);
  memcpy(out, context->readAhead.data + context->readAheadOffset, taken);
  context->readAheadOffset += static_cast<uint32_t>(taken);
  context->readAheadCount -= static_cast<uint32_t>(taken);
  if (context->readAheadCount == 0) {
    context->readAheadOffset = 0;
  }
  size_t needed = size - taken;
  if (needed == 0) {
    return NFC_SUCCESS;
  }
  uint32_t pending = 0;
  NfcErr result = NfcNet_GetPending(session, &pending);
  if (result != NFC_SUCCESS) {
    return RecvFailed(session, result);
  }
  // From here the read-ahead is empty, so it can be refilled from its start. It is filled only
  // when more is pending than needed, and the limit on `needed` ensures one fill covers the
  // request. With 16 needed and 60 pending, 60 are read, 16 copied out, and 44 stay at offset 16.
  if (pending > needed && needed <= NFC_AIO_READ_AHEAD_SIZE) {
    uint32_t fill = std::min(pending, NFC_AIO_READ_AHEAD_SIZE);
    result = NfcNet_Recv(session, context->readAhead.data, fill);
    if (result != NFC_SUCCESS) {
      return RecvFailed(session, result);
    }
    memcpy(out + taken, context->readAhead.data, needed);
    context->readAheadOffset = static_cast<uint32_t>(needed);
    context->readAheadCount = fill - static_cast<uint32_t>(needed);
    return NFC_SUCCESS;
  }
  // Larger requests, and those with nothing extra pending, go straight into the caller's memory
  // and skip the second copy.
  result = NfcNet_Recv(session, out + taken, needed);
  return result == NFC_SUCCESS ? result : RecvFailed(session, result);
}

// Goes through NfcAioRecvData so that bytes in the read-ahead are discarded before any from the
// socket.
NfcErr NfcAioDrainData(NfcSession *session, uint64_t size) {
  uint8_t scratch[kDrainPiece];
  while (size > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size, sizeof scratch));
    NfcErr result = NfcAioRecvData(session, scratch, piece);
    if (result != NFC_SUCCESS) {
      return result;
    }
    size -= piece;
  }
  return NFC_SUCCESS;
}

NfcErr NfcAioRecvString(NfcSession *session, uint32_t length, char **text) {
  if (length == 0) {
    return NFC_SUCCESS;
  }
  // length + 1 must neither wrap nor pass what the NFC library may hold at all.
  if (length == UINT32_MAX || length + 1 > Nfc_GetMemoryLimit()) {
    NfcLog_Error("%s: Unexpectedly large string length %u\n", __func__, length);
    NfcAioLogFatalSessionError(session, NFC_SESSION_ERROR);
    return NFC_SESSION_ERROR;
  }
  NfcAioContext *context = NfcAioGetContext(session);
  // The zeroed extra byte is the terminating NUL, as only `length` bytes are received.
  auto *buffer = static_cast<char *>(NfcAioCalloc(context, size_t{length} + 1));
  if (buffer == nullptr) {
    NfcLog_Error("%s : Could not allocate memory for the string\n", __func__);
    // No session error is recorded here and the string's bytes are still in the stream; they must
    // be drained before the next header can be read.
    return NFC_NO_MEMORY;
  }
  NfcErr result = NfcAioRecvData(session, buffer, length);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Could not receive the string %s\n", __func__, NfcErr_Name(result));
    NfcAioFree(context, &buffer);
    return result;
  }
  *text = buffer;
  return NFC_SUCCESS;
}

// Growing does not preserve contents, and pointers from an earlier call become invalid. A buffer
// that is already large enough is returned as it is.
uint8_t *NfcAioGetBuffer(NfcSession *session, NfcAioBuffer *buffer, uint32_t size) {
  if (buffer->data != nullptr && buffer->size >= size) {
    return buffer->data;
  }
  NfcAioContext *context = NfcAioGetContext(session);
  // The old buffer goes back first, so the budget never has to hold both sizes at once. If a later
  // step fails, the buffer is left empty with size 0.
  NfcAioPutBuffer(context, buffer);
  if (NfcCheckAndReserveMem(size) != NFC_SUCCESS) {
    return nullptr;
  }
  buffer->data = static_cast<uint8_t *>(NfcAioAlloc(context, size));
  if (buffer->data == nullptr) {
    NfcLog_Error("%s: Cannot allocate AIO buffer, malloc failed", __func__);
    // The reservation was made before the allocation, so it has to be handed back when the
    // allocation fails.
    NfcUnreserveMem(size);
    return nullptr;
  }
  buffer->size = size;
  return buffer->data;
}

void NfcAioPutBuffer(NfcAioContext *context, NfcAioBuffer *buffer) {
  if (buffer->data != nullptr) {
    // `size` is exactly what was reserved, so it must be given back before it is reset below.
    NfcUnreserveMem(buffer->size);
    NfcAioFree(context, &buffer->data);
  }
  buffer->size = 0;
}

/* ---- Counted allocations and lists. */

void *NfcAioAlloc(NfcAioContext *context, size_t size) {
  return Counted(context, malloc(size));
}

void *NfcAioCalloc(NfcAioContext *context, size_t size) {
  return Counted(context, calloc(1, size));
}

char *NfcAioStrdup(NfcAioContext *context, const char *text) {
  size_t size = strlen(text) + 1;
  auto *copy = static_cast<char *>(NfcAioAlloc(context, size));
  if (copy != nullptr) {
    memcpy(copy, text, size);
  }
  return copy;
}

// Takes the address of the pointer, as void * so that any pointer type fits. The compiler
// therefore also accepts the pointer itself by mistake, and the block's first bytes would then be
// freed as an address.
void NfcAioFree(NfcAioContext *context, void *pointerToPointer) {
  auto **pointer = static_cast<void **>(pointerToPointer);
  if (*pointer == nullptr) {
    return;
  }
  Uncount(context, "NfcAioFree");
  free(*pointer);
  *pointer = nullptr;
}

// The memory stays allocated; the new owner frees it with plain free(), not with NfcAioFree, which
// would uncount it a second time.
void NfcAioRelease(NfcAioContext *context, void *pointerToPointer) {
  auto **pointer = static_cast<void **>(pointerToPointer);
  if (*pointer == nullptr) {
    return;
  }
  Uncount(context, "NfcAioRelease");
  *pointer = nullptr;
}

int32_t NfcAioReportLeaks(NfcAioContext *context) {
  int32_t left = context->liveObjects.load();
  // After a surplus free the count no longer matches the real objects, so a leak report based on
  // it would mislead.
  if (left > 0 && !context->tooManyFrees.load()) {
    NfcLog_Error("%s: Memory leak detected! Number of leaked objects: %d\n", __func__, left);
  }
  return left;
}

// The node is a counted object of its own, while the item stays the caller's. On false the list is
// unchanged.
bool NfcAioList_Append(NfcAioContext *context, NfcAioList *list, void *item) {
  auto *node = static_cast<NfcAioListNode *>(NfcAioCalloc(context, sizeof(NfcAioListNode)));
  if (node == nullptr) {
    return false;
  }
  node->item = item;
  if (list->last != nullptr) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  list->count++;
  return true;
}

void *NfcAioList_PopFirst(NfcAioContext *context, NfcAioList *list) {
  NfcAioListNode *node = list->first;
  if (node == nullptr) {
    return nullptr;
  }
  // The item is read first because the removal frees its node. Removal searches from the front, so
  // it takes this very node even if the item is listed twice.
  void *item = node->item;
  NfcAioList_Remove(context, list, item);
  return item;
}

// Unlinks the first node holding the item and frees the node, not the item. A node pointer kept
// elsewhere, such as the context's sendCursor, is not adjusted and must be moved on beforehand.
bool NfcAioList_Remove(NfcAioContext *context, NfcAioList *list, void *item) {
  NfcAioListNode *previous = nullptr;
  for (NfcAioListNode *node = list->first; node != nullptr; previous = node, node = node->next) {
    if (node->item != item) {
      continue;
    }
    (previous != nullptr ? previous->next : list->first) = node->next;
    // For the only node `previous` is NULL, so both ends of the list become NULL together.
    if (list->last == node) {
      list->last = previous;
    }
    list->count--;
    // Clears `node` as well, so the loop must be left at once; its step would otherwise read
    // through NULL.
    NfcAioFree(context, &node);
    return true;
  }
  return false;
}

void *NfcAioList_ItemAt(const NfcAioList *list, int32_t index) {
  NfcAioListNode *node = list->first;
  for (int32_t i = 0; node != nullptr && i < index; i++) {
    node = node->next;
  }
  // A negative index skips the loop and leaves `node` at the first entry, hence the separate test.
  return index >= 0 && node != nullptr ? node->item : nullptr;
}

/* ---- The fatal session error. */

void NfcAioLogFatalSessionErrorLocked(NfcSession *session, NfcErr code) {
  // The caller holds "NfcAioLock", which guards fatalError.
  NfcAioContext *context = NfcAioGetContext(session);
  if (code == NFC_SUCCESS || context == nullptr) {
    return;
  }
  NfcLog_Error("%s: A fatal session error occurred. The error was: '%s' (%d)\n", __func__,
               NfcErr_Name(code), static_cast<int32_t>(code));
  if (context->fatalError == NFC_SUCCESS) {
    context->fatalError = code;
    // The stream is dead from here on: ending the socket wakes the receive thread's unbounded
    // wait, so the operations still outstanding fail now instead of when the peer goes away.
    SOCKET socket = INVALID_SOCKET;
    if (NfcNet_GetSockFd(session, &socket) == NFC_SUCCESS) {
      // The socket is shut down but not closed, so its descriptor stays valid for a thread still
      // using it.
      Ws_shutdown(socket, WS_SD_BOTH);
    }
  }
  uint8_t idle = 0;
  // Runs for later errors too, but only the call that turns wakeUp from 0 to 1 broadcasts; while
  // it is still 1, further errors add no wake-up.
  if (context->threadCtx->wakeUp.compare_exchange_strong(idle, 1)) {
    MXUser_BroadcastCondVar(context->threadCtx->condVar);
  }
}

void NfcAioLogFatalSessionError(NfcSession *session, NfcErr code) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The context is tested before locking because the lock is reached through it. Without a context
  // the error is not recorded, and the caller has only the returned code.
  if (code == NFC_SUCCESS || context == nullptr) {
    return;
  }
  MXUser_AcquireExclLock(context->threadCtx->lock);
  NfcAioLogFatalSessionErrorLocked(session, code);
  MXUser_ReleaseExclLock(context->threadCtx->lock);
}
