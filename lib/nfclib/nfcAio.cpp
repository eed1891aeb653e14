/*
 * The asynchronous NFC session: the context, the operations callers queue, the send thread that
 * turns them into requests and the receive thread that matches replies to them.
 *
 * Lifetime of an operation: queued (in `ops`, at or after the send cursor) -> sending (the send
 * thread owns its request fields; nobody else completes it meanwhile) -> done (reply or failure)
 * -> completed (removed, freed, callback called). An operation without a callback is completed by
 * the caller waiting for it, all others by the thread that finds them done.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcSession.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/win32.h"
#include "win32/win32File.h"
#include "win32/winCrtPoison.h"

namespace {

/* Disk open flags that matter here. */
constexpr uint32_t kOpenNoIo = 0x1;
// The next constants have opposite senses. For a disk a set 0x4 bit means read-only, while for the
// other open types a clear 0x2 bit does; TakeOpenReply folds both into the file's readOnly field.
constexpr uint32_t kOpenReadOnly = 0x4;
// The no-I/O flag sits in a different bit for objects than for disks, so NfcAio_AIO picks the mask
// by open type before it accepts a sync.
constexpr uint32_t kObjectOpenNoIo = 0x20000;
constexpr uint32_t kFileOpenWritable = 0x2;

// This one exclusive lock guards the operation list, the send cursor, the open-file list, the
// async-lock counts and the fatal error. It is given up around network traffic and around
// callbacks, so list state read earlier must be read again after such a gap.
void Lock(NfcAioContext *context) {
  MXUser_AcquireExclLock(context->threadCtx->lock);
}

void Unlock(NfcAioContext *context) {
  MXUser_ReleaseExclLock(context->threadCtx->lock);
}

// Sleeps with the lock released and returns with it held again. The wake-up only says that
// something changed, so callers test their own condition in a loop.
void Wait(NfcAioContext *context) {
  MXUser_WaitCondVarExclLock(context->threadCtx->lock, context->threadCtx->condVar);
}

// One condition variable serves the send thread, callers waiting for a result, waiters for a
// file's I/O and the closing session. All of them are woken because a single wake-up could go to a
// thread whose condition still does not hold.
void Broadcast(NfcAioContext *context) {
  MXUser_BroadcastCondVar(context->threadCtx->condVar);
}

// Logs and hands the fatal error straight back, so a caller can refuse a request in one return
// statement. NfcAio_CloseSession uses it for the log line alone.
NfcErr Faulted(const char *caller, NfcErr fatal) {
  NfcLog_Error("%s: The session is in a faulted state: %s", caller, NfcErr_Name(fatal));
  return fatal;
}

// The rest of the code depends on the memory being zeroed: the result has to start as success,
// done, sending and sent as clear, and FreeOp also runs on operations whose path, key and value
// were never set.
NfcAioOp *NewOp(NfcAioContext *context, uint32_t type) {
  auto *op = static_cast<NfcAioOp *>(NfcAioCalloc(context, sizeof(NfcAioOp)));
  if (op != nullptr) {
    op->type = type;
  }
  return op;
}

// Frees the operation and the string copies it owns. The output, the data buffer and the error
// detail belong to the caller and are left alone. The operation must already be off the list, or
// never have been on it, since a list node would otherwise point at freed memory.
void FreeOp(NfcAioContext *context, NfcAioOp *op) {
  NfcAioFree(context, &op->path);
  NfcAioFree(context, &op->key);
  NfcAioFree(context, &op->value);
  NfcAioFree(context, &op);
}

// Needs the lock, as it walks the live list. Replies are matched by id and not by position, so the
// server may answer requests in another order than they were sent.
NfcAioOp *FindOp(NfcAioContext *context, uint32_t opId) {
  for (NfcAioListNode *node = context->ops.first; node != nullptr; node = node->next) {
    auto *op = static_cast<NfcAioOp *>(node->item);
    if (op->opId == opId) {
      return op;
    }
  }
  return nullptr;
}

// The first failure wins. An operation that already carries an error from the server keeps it when
// the whole session fails afterwards, so the caller sees the more specific cause.
void SetResult(NfcAioOp *op, NfcErr result) {
  if (op->result == NFC_SUCCESS) {
    op->result = result;
  }
}

/*
 * A request that fails hands nothing out. Its reply may have filled the output before the
 * session failed (the reply came while the request was still being sent): that goes back. An
 * opened file stays in the open-file list, which closing the session empties.
 */
void WithdrawOutput(const NfcAioOp *op) {
  // A successful result keeps its output, and requests such as I/O or closing a file have none to
  // take back.
  if (op->result == NFC_SUCCESS || op->output == nullptr) {
    return;
  }
  switch (op->type) {
    case NFC_AIO_MSG_OPEN_FILE:
      *static_cast<NfcAioOpenResult *>(op->output) = {};
      break;
    case NFC_AIO_MSG_DDB_GET: {
      char **value = static_cast<char **>(op->output);
      // TakeDDBValue passed this string through NfcAioRelease when it handed it out, which is why
      // plain free is used here and not NfcAioFree.
      free(*value);
      *value = nullptr;
      break;
    }
    case NFC_AIO_MSG_DDB_LIST:
      NfcFssrvr_FreeDDBList(static_cast<NfcDDBList *>(op->output));
      break;
    default:
      break;
  }
}

/*
 * Lock held. Removes and frees the operation and calls its callback without the lock. A file's
 * I/O count drops only after the callback returned, so whoever waits for the file's I/O (and
 * then frees what the callbacks use) never sees a callback still running.
 */
NfcErr NfcAioOpCompleted(NfcSession *session, NfcAioOp *op) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The cursor points into the same list, so it has to step over this node before the node is
  // removed; otherwise the send thread would follow a node that is gone.
  if (context->sendCursor != nullptr && context->sendCursor->item == op) {
    context->sendCursor = context->sendCursor->next;
  }
  // An operation that is not in the list has no owner that can be relied on here, so it is neither
  // freed nor reported through its callback. The session is marked as failed instead.
  if (!NfcAioList_Remove(context, &context->ops, op)) {
    NfcLog_Error("%s: Failed to locate the operation\n", __func__);
    NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
    return NFC_SESSION_ERROR;
  }
  // The file is taken out now because FreeOp below ends the operation before the I/O count is
  // lowered. The result, callback, argument and output are copied for the same reason.
  NfcAioFile *ioFile = op->type == NFC_AIO_MSG_IO ? op->file : nullptr;
  if ((context->sessionAsyncLockCount > 0 && context->ops.count == 0) ||
      (context->fatalError != NFC_SUCCESS && op->callback == nullptr)) {
    Broadcast(context);
  }
  // Runs before the callback is called, so a callback that receives an error also finds its output
  // already emptied.
  WithdrawOutput(op);
  NfcErr result = op->result;
  NfcAioCallback callback = op->callback;
  void *argument = op->argument;
  void *output = op->output;
  FreeOp(context, op);
  if (callback != nullptr) {
    // A callback may submit further requests, and those take this lock themselves. The list can
    // change while the lock is open, so no caller may keep a list node across this function.
    Unlock(context);
    callback(result, argument, output);
    Lock(context);
  }
  // fetch_sub returns the value before the subtraction, so 1 means this was the file's last
  // outstanding I/O. With three requests running, the calls return 3, 2 and 1, and just the last
  // one may wake somebody. The wake-up is skipped when neither the file nor the session shows a
  // waiter or an async lock.
  if (ioFile != nullptr && ioFile->outstandingIo.fetch_sub(1) == 1 &&
      (ioFile->asyncLockCount > 0 || ioFile->waiters > 0 || context->sessionAsyncLockCount > 0)) {
    Broadcast(context);
  }
  return result;
}

/* Whether a done operation is completed by the thread that found it so (not its waiting caller). */
bool CompletedByFinder(const NfcAioOp *op) {
  // While the send thread is still reading the request fields, the operation may not be freed even
  // if its reply has come. The close-session request is the exception to the callback rule: it has
  // no callback, yet nobody waits for it either.
  return op->done && !op->sending &&
         (op->callback != nullptr || op->type == NFC_AIO_MSG_CLOSE_SESSION);
}

/* Lock held. Completes every done operation that has nobody waiting for it; wakes the waiters. */
void CompleteDoneOps(NfcSession *session) {
  NfcAioContext *context = NfcAioGetContext(session);
  // Callers waiting in Queue complete their own operations. They are woken first because the loop
  // below passes over operations without a callback.
  Broadcast(context);
  for (;;) {
    NfcAioOp *found = nullptr;
    // The search starts from the head after each completion. NfcAioOpCompleted frees the node and
    // opens the lock for the callback, so a saved position could be stale.
    for (NfcAioListNode *node = context->ops.first; node != nullptr && found == nullptr;
         node = node->next) {
      auto *op = static_cast<NfcAioOp *>(node->item);
      found = CompletedByFinder(op) ? op : nullptr;
    }
    if (found == nullptr) {
      return;
    }
    NfcAioOpCompleted(session, found);
  }
}

/*
 * Lock held. Marks the operation done. A write reply naming a later last operation id also
 * completes the writes on the same handle up to that id; only requests sent (or being sent), as
 * the server cannot have written what it never received.
 */
void NfcAioOpDone(NfcSession *session, NfcAioOp *op, const NfcAioMsg *reply) {
  NfcAioContext *context = NfcAioGetContext(session);
  op->done = 1;
  // Only the absence of the read flag is tested, so a sync is treated as a write here, both as the
  // answered request and as one covered by the later id.
  if (op->type == NFC_AIO_MSG_IO && (op->ioFlags & NFC_AIO_IO_READ) == 0) {
    uint32_t last = NfcAioMsg_GetU32(reply, NFC_AIO_IO_REPLY_LAST_OP_ID);
    // If the reply to write 5 names 8 as last id, the writes 6 and 8 on the same handle are
    // finished as well, while a read with id 7 still waits for its own reply. When the named id is
    // not above the answered one, the loop does not run at all.
    for (NfcAioListNode *node = context->ops.first; last > op->opId && node != nullptr;
         node = node->next) {
      auto *other = static_cast<NfcAioOp *>(node->item);
      if (other->type == NFC_AIO_MSG_IO && (other->ioFlags & NFC_AIO_IO_READ) == 0 &&
          other->handle == op->handle && (other->sent || other->sending) &&
          other->opId > op->opId &&
          other->opId <= last) {
        // Only marks the write. CompleteDoneOps below finishes it, unless it is still being sent,
        // in which case the send loop does so after its send returns.
        other->done = 1;
        other->remaining = 0;
      }
    }
  }
  CompleteDoneOps(session);
}

/* Lock held. Every outstanding operation fails with the fatal error. */
void NfcAioFailAllOps(NfcSession *session) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The receive loop also comes here after an orderly close, when there may be no fatal error to
  // pass on. Operations left in the list still have to fail, since no reply will come for them.
  NfcErr failure = context->fatalError != NFC_SUCCESS ? context->fatalError : NFC_SESSION_ERROR;
  // Nothing may be sent from here on, and the cursor must not stay on a node that is about to be
  // removed.
  context->sendCursor = nullptr;
  for (NfcAioListNode *node = context->ops.first; node != nullptr; node = node->next) {
    auto *op = static_cast<NfcAioOp *>(node->item);
    SetResult(op, failure);
    op->done = 1;
  }
  CompleteDoneOps(session);
}

/* Lock held. Appends the operation for the send thread; false (operation freed) without memory. */
bool Enqueue(NfcSession *session, NfcAioOp *op) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The id is given under the same lock as the append, so list order and id order agree.
  // NfcAioOpDone relies on ids growing in the order of queuing when it covers later writes.
  op->opId = context->nextOpId++;
  if (!NfcAioList_Append(context, &context->ops, op)) {
    FreeOp(context, op);
    return false;
  }
  // A null cursor means that the send thread has taken everything queued before, so it restarts at
  // the new node. If it is set, older requests are still ahead and the send thread reaches this
  // one by following the list.
  if (context->sendCursor == nullptr) {
    context->sendCursor = context->ops.last;
  }
  Broadcast(context);
  return true;
}

/*
 * Lock held. Queues the operation; without a callback waits for it and returns its result, else
 * returns NFC_ASYNC.
 */
NfcErr Queue(NfcSession *session, NfcAioOp *op) {
  // Enqueue has freed the operation already when it fails, so it must not be touched or freed
  // again here.
  if (!Enqueue(session, op)) {
    return NFC_NO_MEMORY;
  }
  // With a callback the operation may be completed and freed as soon as the lock is released, so
  // callers must not use it after this return.
  if (op->callback != nullptr) {
    return NFC_ASYNC;
  }
  NfcAioContext *context = NfcAioGetContext(session);
  // Both conditions are needed: a reply can arrive while the send thread still reads this
  // operation. This wait depends on the send and receive threads, so a callback, which runs on one
  // of them, must not issue a request without a callback of its own; the thread would be waiting
  // for itself.
  while (!op->done || op->sending) {
    Wait(context);
  }
  return NfcAioOpCompleted(session, op);
}

/*
 * Lock held. The common start of a request: the fatal error, else waits while the session (or,
 * when asked, the file) is async-locked. NFC_SUCCESS when the request may be queued.
 */
NfcErr Admit(NfcSession *session, const NfcAioFile *file, const char *caller) {
  NfcAioContext *context = NfcAioGetContext(session);
  // A fatal error ends the wait, since the async locks may never be released in a failed session.
  // Both lock counts are tested again after each wake-up because another thread may have taken one
  // meanwhile.
  while (context->fatalError == NFC_SUCCESS &&
         (context->sessionAsyncLockCount > 0 || (file != nullptr && file->asyncLockCount >= 1))) {
    Wait(context);
  }
  return context->fatalError != NFC_SUCCESS ? Faulted(caller, context->fatalError) : NFC_SUCCESS;
}

/* Takes the lock, admits the request and queues it; the operation is freed on refusal. */
NfcErr Submit(NfcSession *session, NfcAioOp *op, const NfcAioFile *lockingFile,
              const char *caller) {
  NfcAioContext *context = NfcAioGetContext(session);
  Lock(context);
  NfcErr result = Admit(session, lockingFile, caller);
  // Queue owns the operation from here on, whatever it returns. Only a refusal by Admit leaves it
  // with this function, which then frees it.
  if (result == NFC_SUCCESS) {
    result = Queue(session, op);
  } else {
    FreeOp(context, op);
  }
  Unlock(context);
  return result;
}

/* A new operation of a file with its caller's completion, or NULL (no context or memory). */
NfcAioOp *NewFileOp(NfcAioFile *file, uint32_t type, uint64_t *errorDetail,
                    NfcAioCallback callback, void *argument) {
  // The handle is copied into the operation, so the send thread can build the request from the
  // operation alone without touching the file object.
  NfcAioOp *op = NewOp(NfcAioGetContext(file->session), type);
  if (op != nullptr) {
    op->file = file;
    op->handle = file->handle;
    op->errorDetail = errorDetail;
    op->callback = callback;
    op->argument = argument;
  }
  return op;
}

/* ---- The send thread. */

/* The pieces of an I/O request from the message build buffer. */
NfcErr SendIo(NfcSession *session, const NfcAioOp *op) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The buffer holds at least one whole message, even if the session was set up with a very small
  // I/O size. This runs on the send thread without the lock; the receive thread unpacks into a
  // separate buffer of its own.
  const uint32_t bufferSize = std::max<uint32_t>(context->ioBufferSize, NFC_AIO_MSG_SIZE);
  uint8_t *build = NfcAioGetBuffer(session, &context->msgBuffer, bufferSize);
  if (build == nullptr) {
    NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
    return NFC_NO_MEMORY;
  }
  const bool read = (op->ioFlags & NFC_AIO_IO_READ) != 0;
  const bool precompressed = (op->ioFlags & NFC_AIO_IO_PRECOMPRESSED) != 0;
  // A read is one request for its full length, however many pieces the reply has. Precompressed
  // data stays whole because a packed block cannot be cut at an arbitrary byte and still be
  // unpacked piece by piece.
  const bool onePiece = read || precompressed;
  uint32_t pieceOffset = 0;
  // The body runs at least once, so a sync, which has a length of zero, still sends its message.
  do {
    // Ordinary writes are cut to the I/O buffer size. With a buffer size of 65536 and 150000 bytes
    // to write, the pieces start at 0, 65536 and 131072 and are 65536, 65536 and 18928 bytes long.
    uint32_t pieceLength = onePiece ? op->totalLength
                                    : std::min(context->ioBufferSize, op->totalLength - pieceOffset);
    uint32_t dataLength = precompressed ? op->dataLength : pieceLength;
    const uint8_t *data = op->buffer != nullptr ? op->buffer + (onePiece ? 0 : pieceOffset) : nullptr;
    uint32_t compression = op->compressionType;
    // Each piece is packed on its own, so the receiver can unpack it without the others. Empty
    // pieces are left out, as there is nothing to pack.
    if (!read && !precompressed && compression != NFC_COMPRESSION_NONE && pieceLength > 0) {
      bool overflow = false;
      uint32_t bound = NfcFssrvrCompressOutputMaxSize(compression, pieceLength, &overflow);
      if (overflow) {
        NfcLog_Error("%s: Compression buffer was too small\n", __func__);
        NfcAioLogFatalSessionError(session, NFC_COMPRESSION_ERROR);
        return NFC_COMPRESSION_ERROR;
      }
      uint8_t *packed = NfcAioGetBuffer(session, &context->compressBuffer, std::max(bound, 1u));
      if (packed == nullptr) {
        NfcLog_Error("%s: Failed to get a compression buffer\n", __func__);
        NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
        return NFC_NO_MEMORY;
      }
      uint32_t packedSize = 0;
      // The packed form is used only if it is really smaller. Otherwise this piece goes out raw
      // and is labelled as uncompressed; the next pass starts again from the operation's
      // compression type, so one poor piece does not switch compression off for the rest.
      if (NfcFssrvrCompress(compression, data, pieceLength, packed, bound, &packedSize) &&
          packedSize < pieceLength) {
        data = packed;
        dataLength = packedSize;
      } else {
        compression = NFC_COMPRESSION_NONE;
      }
    }
    NfcAioMsg message;
    // All pieces of one write carry the same operation id and total length; the piece offset tells
    // them apart.
    NfcAioMsgHeader_Init(&message, NFC_AIO_MSG_IO, op->opId, NFC_AIO_BODY_IO);
    NfcAioMsg_SetU64(&message, NFC_AIO_HANDLE, op->handle);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_FLAGS, op->ioFlags);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_COMPRESSION, compression);
    NfcAioMsg_SetU64(&message, NFC_AIO_IO_OFFSET, op->offset);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_TOTAL_LENGTH, op->totalLength);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_PIECE_OFFSET, pieceOffset);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_PIECE_LENGTH, pieceLength);
    NfcAioMsg_SetU32(&message, NFC_AIO_IO_DATA_LENGTH, dataLength);
    const size_t head = NFC_AIO_HEADER_SIZE + NFC_AIO_BODY_IO;
    // A read request announces its lengths but sends no data after the header.
    const uint32_t sentData = read ? 0 : dataLength;
    NfcErr result;
    // Small pieces are joined with their header and sent in one go. An uncompressed piece as large
    // as the buffer cannot fit beside the header, so header and data are sent one after the other,
    // which also spares copying a large block.
    if (head + sentData < bufferSize) {
      memcpy(build, message.bytes, head);
      if (sentData > 0) {
        memcpy(build + head, data, sentData);
      }
      result = NfcAioSendData(session, build, head + sentData);
      if (result != NFC_SUCCESS) {
        NfcLog_Error("%s: Failed to send msg and data: %s\n", __func__, NfcErr_Name(result));
        return result;
      }
    } else {
      result = NfcAioSendMessage(session, &message);
      if (result != NFC_SUCCESS) {
        NfcLog_Error("%s: Failed to send an IO message: %s\n", __func__, NfcErr_Name(result));
        return result;
      }
      result = NfcAioSendData(session, data, sentData);
      if (result != NFC_SUCCESS) {
        NfcLog_Error("%s: Failed to send data: %s\n", __func__, NfcErr_Name(result));
        return result;
      }
    }
    // For a single-piece request this value has no effect, as the loop condition ends the loop
    // anyway.
    pieceOffset += precompressed ? dataLength : pieceLength;
  } while (!onePiece && pieceOffset < op->totalLength);
  return NFC_SUCCESS;
}

// Runs on the send thread without the lock. The operation is held by its sending flag, and its
// path, key and value must stay in place until this returns; the send loop frees them right after.
// A message's fixed part goes out before its strings, and the strings follow in the order of their
// lengths.
NfcErr SendRequest(NfcSession *session, const NfcAioOp *op) {
  NfcAioMsg message;
  NfcErr result;
  switch (op->type) {
    case NFC_AIO_MSG_OPEN_SESSION: {
      NfcAioMsgHeader_Init(&message, op->type, op->opId, NFC_AIO_BODY_OPEN_SESSION);
      const uint32_t words[] = {op->params.flags,          op->params.ioBufferSize,
                                op->params.bufferSetCount, op->params.serverLogLevel,
                                op->params.serverBufferSets, op->params.serverThreadLimit};
      // The order of the array is the layout of the message body: six 32-bit words at offsets 0,
      // 4, 8, 12, 16 and 20.
      for (size_t i = 0; i < 6; i++) {
        NfcAioMsg_SetU32(&message, 4 * i, words[i]);
      }
      return NfcAioSendMessage(session, &message);
    }
    case NFC_AIO_MSG_CLOSE_SESSION:
      NfcAioMsgHeader_Init(&message, op->type, op->opId, NFC_AIO_BODY_CLOSE_SESSION);
      result = NfcAioSendMessage(session, &message);
      if (result != NFC_SUCCESS) {
        NfcLog_Error("%s: Failed to send close AIO message: %s\n", "NfcAioClientSendLoop",
                     NfcErr_Name(result));
      }
      return result;
    case NFC_AIO_MSG_OPEN_FILE: {
      uint32_t pathLength = static_cast<uint32_t>(strlen(op->path));
      NfcAioMsgHeader_Init(&message, op->type, op->opId, NFC_AIO_BODY_OPEN_FILE);
      NfcAioMsg_SetU32(&message, NFC_AIO_OPEN_PATH_LENGTH, pathLength);
      NfcAioMsg_SetU32(&message, NFC_AIO_OPEN_TYPE, NFC_AIO_OPEN_TYPE_DISK);
      NfcAioMsg_SetU32(&message, NFC_AIO_OPEN_FLAGS, op->openFlags);
      result = NfcAioSendMessage(session, &message);
      return result != NFC_SUCCESS ? result : NfcAioSendString(session, pathLength, op->path);
    }
    case NFC_AIO_MSG_CLOSE_FILE:
      NfcAioMsgHeader_Init(&message, op->type, op->opId, NFC_AIO_BODY_CLOSE_FILE);
      NfcAioMsg_SetU64(&message, NFC_AIO_HANDLE, op->handle);
      return NfcAioSendMessage(session, &message);
    case NFC_AIO_MSG_IO:
      return SendIo(session, op);
    case NFC_AIO_MSG_DDB_SET:
    case NFC_AIO_MSG_DDB_GET: {
      uint32_t keyLength = static_cast<uint32_t>(strlen(op->key));
      // A get request has no value, so it announces a length of 0 and ends after the key.
      uint32_t valueLength = op->value != nullptr ? static_cast<uint32_t>(strlen(op->value)) : 0;
      NfcAioMsgHeader_Init(&message, op->type, op->opId,
                           op->type == NFC_AIO_MSG_DDB_SET ? NFC_AIO_BODY_DDB_SET
                                                           : NFC_AIO_BODY_DDB_GET);
      NfcAioMsg_SetU64(&message, NFC_AIO_HANDLE, op->handle);
      NfcAioMsg_SetU32(&message, NFC_AIO_DDB_KEY_LENGTH, keyLength);
      NfcAioMsg_SetU32(&message, NFC_AIO_DDB_VALUE_LENGTH, valueLength);
      result = NfcAioSendMessage(session, &message);
      if (result == NFC_SUCCESS) {
        result = NfcAioSendString(session, keyLength, op->key);
      }
      return result != NFC_SUCCESS ? result : NfcAioSendString(session, valueLength, op->value);
    }
    case NFC_AIO_MSG_DDB_LIST:
      NfcAioMsgHeader_Init(&message, op->type, op->opId, NFC_AIO_BODY_DDB_LIST);
      NfcAioMsg_SetU64(&message, NFC_AIO_HANDLE, op->handle);
      return NfcAioSendMessage(session, &message);
    default:
      NOT_REACHED();
  }
}

// Takes operations in queue order, marks each as sending, and releases the lock for the transfer
// itself. It ends after the close-session request, after a failed send, on a fatal error, or once
// the receive thread has stopped.
DWORD NfcAioClientSendLoop(void *parameter) {
  auto *session = static_cast<NfcSession *>(parameter);
  NfcAioContext *context = NfcAioGetContext(session);
  NfcLog_Info("%s: Entering AIO client send loop.\n", __func__);
  NfcErr last = NFC_SUCCESS;
  bool lastPass = false;
  Lock(context);
  while (!context->receiveEnded && !lastPass && last == NFC_SUCCESS &&
         context->fatalError == NFC_SUCCESS) {
    if (context->sendCursor == nullptr) {
      Wait(context);
      continue;
    }
    auto *op = static_cast<NfcAioOp *>(context->sendCursor->item);
    // The cursor moves on before the lock is opened. Requests queued during the send then either
    // follow the new position or, if it became null, set it again in Enqueue.
    context->sendCursor = context->sendCursor->next;
    // The close request is the last thing sent. Whatever was queued behind it is never sent, and
    // the receive thread fails it when it ends.
    lastPass = op->type == NFC_AIO_MSG_CLOSE_SESSION;
    op->sending = 1;
    Unlock(context);
    last = SendRequest(session, op);
    Lock(context);
    op->sending = 0;
    op->sent = 1;
    // The strings went out; their copies are not needed any more.
    NfcAioFree(context, &op->path);
    NfcAioFree(context, &op->key);
    NfcAioFree(context, &op->value);
    // CompletedByFinder passed this operation over while it was being sent, and a caller in Queue
    // went back to sleep for the same reason, so both have to be served now. The operation may be
    // freed by this call and must not be used afterwards.
    if (op->done) {
      // Its reply (or the session's failure) came while it was being sent.
      CompleteDoneOps(session);
    }
  }
  if (context->fatalError == NFC_SUCCESS) {
    NfcAioLogFatalSessionErrorLocked(session, last);
  }
  context->sendRunning = 0;
  Broadcast(context);
  Unlock(context);
  NfcLog_Info("%s: Exiting AIO client send loop.\n", __func__);
  return 0;
}

/* ---- The receive thread. */

/* Fails the stream with `code` after the log line; returns the code. */
NfcErr Violation(NfcSession *session, NfcErr code, const char *why, const NfcAioMsg *reply) {
  NfcLog_Error("%s: %s (opId = %d, type = %d)\n", "NfcAioClientReceiveLoop", why,
               NfcAioMsg_OpId(reply), NfcAioMsg_Type(reply));
  NfcAioLogFatalSessionError(session, code);
  return code;
}

/* An error reply's text: read whole, kept up to NFC_AIO_ERROR_TEXT_SIZE - 1 bytes. */
NfcErr RecvErrorText(NfcSession *session, uint32_t length, char *text) {
  text[0] = '\0';
  // The length comes from the server, so it is checked before it is used. Too large a value fails
  // the session, because the stream could not be followed past this point.
  if (length >= NFC_MAX_ERROR_TEXT_LENGTH) {
    NfcLog_Error("%s: Unexpectedly large error text length %u\n", __func__, length);
    NfcAioLogFatalSessionError(session, NFC_SESSION_ERROR);
    return NFC_SESSION_ERROR;
  }
  uint32_t kept = std::min<uint32_t>(length, NFC_AIO_ERROR_TEXT_SIZE - 1);
  NfcErr result = NfcAioRecvData(session, text, kept);
  if (result == NFC_SUCCESS) {
    text[kept] = '\0';
    // The part that does not fit is still read from the stream. Left there, it would be taken for
    // the header of the next reply.
    result = NfcAioDrainData(session, length - kept);
  }
  return result;
}

/*
 * The piece of a read reply into the operation's buffer; for a request that failed already the
 * piece is read and thrown away, and the reply completes it.
 */
NfcErr RecvReadPiece(NfcSession *session, NfcAioOp *op, const NfcAioMsg *reply) {
  NfcAioContext *context = NfcAioGetContext(session);
  uint32_t compression = NfcAioMsg_GetU32(reply, NFC_AIO_IO_COMPRESSION);
  uint32_t pieceOffset = NfcAioMsg_GetU32(reply, NFC_AIO_IO_PIECE_OFFSET);
  uint32_t pieceLength = NfcAioMsg_GetU32(reply, NFC_AIO_IO_PIECE_LENGTH);
  uint32_t dataLength = NfcAioMsg_GetU32(reply, NFC_AIO_IO_DATA_LENGTH);
  const bool failed = op->result != NFC_SUCCESS;
  // The bounds are tested by subtraction because offset plus length could wrap around in 32 bits.
  // For a request of 4096 bytes, a piece at 4000 with 200 bytes is refused, as only 96 remain. An
  // empty piece is refused while bytes are still missing, since it would bring the read no
  // further.
  if (pieceOffset > op->totalLength || pieceLength > op->totalLength - pieceOffset ||
      (!failed && (pieceLength > op->remaining || (pieceLength == 0 && op->remaining > 0)))) {
    return Violation(session, NFC_SESSION_ERROR, "The read piece does not fit its request", reply);
  }
  if (compression == NFC_COMPRESSION_NONE && dataLength != pieceLength) {
    return Violation(session, NFC_SESSION_ERROR, "The read piece has a bad length", reply);
  }
  bool overflow = false;
  // The limit on packed data also sizes the receive buffer, so a length from the server can never
  // ask for more than the buffer holds.
  uint32_t bound = compression == NFC_COMPRESSION_NONE
                       ? pieceLength
                       : NfcFssrvrCompressOutputMaxSize(compression, pieceLength, &overflow);
  if (overflow || dataLength > bound) {
    NfcLog_Error("%s: Compression buffer was too small\n", __func__);
    NfcAioLogFatalSessionError(session, NFC_COMPRESSION_ERROR);
    return NFC_COMPRESSION_ERROR;
  }
  if (failed) {
    // Setting this to zero makes HandleReply treat the reply as the final one.
    op->remaining = 0;
    return NfcAioDrainData(session, dataLength);
  }
  // Uncompressed data is received directly into the caller's buffer; only packed data takes the
  // detour through the decompression buffer.
  uint8_t *place = op->buffer + pieceOffset;
  uint8_t *packed = place;
  if (compression != NFC_COMPRESSION_NONE) {
    packed = NfcAioGetBuffer(session, &context->decompressBuffer, std::max(bound, 1u));
    if (packed == nullptr) {
      NfcLog_Error("%s: Failed to get an IO buffer\n", __func__);
      NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
      return NFC_NO_MEMORY;
    }
  }
  NfcErr result = NfcAioRecvData(session, packed, dataLength);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to receive data: %s\n", __func__, NfcErr_Name(result));
    return result;
  }
  uint32_t size = 0;
  // The unpacked size must match the announced piece length exactly. A shorter result would leave
  // a gap in the caller's buffer that the byte count below would hide.
  if (compression != NFC_COMPRESSION_NONE &&
      (!NfcFssrvrDecompress(compression, packed, dataLength, place, pieceLength, &size) ||
       size != pieceLength)) {
    NfcLog_Error("%s: Decompressed data size was incorrect\n", __func__);
    NfcAioLogFatalSessionError(session, NFC_COMPRESSION_ERROR);
    return NFC_COMPRESSION_ERROR;
  }
  // A read of 100 bytes answered with pieces of 60 and 40 goes from 100 to 40 to 0, and
  // HandleReply completes it at 0.
  op->remaining -= pieceLength;
  return NFC_SUCCESS;
}

/* The file object of an open reply, in the open-file list; fills the caller's open result. */
void TakeOpenReply(NfcSession *session, NfcAioOp *op, const NfcAioMsg *reply) {
  NfcAioContext *context = NfcAioGetContext(session);
  uint32_t openType = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_TYPE);
  if (openType != NFC_AIO_OPEN_TYPE_FILE && openType != NFC_AIO_OPEN_TYPE_DISK &&
      openType != NFC_AIO_OPEN_TYPE_OBJECT) {
    NfcLog_Error("%s: The object open type is invalid: %d\n", "NfcAioClientReceiveLoop", openType);
    // An unknown type fails this request alone; the message was read completely, so the session
    // can go on.
    op->result = NFC_INVALID_REQUEST;
    return;
  }
  auto *file = static_cast<NfcAioFile *>(NfcAioCalloc(context, sizeof(NfcAioFile)));
  if (file == nullptr) {
    NfcLog_Error("%s: Failed to allocate memory to open file\n", "NfcAioClientReceiveLoop");
    NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
    return;
  }
  file->session = session;
  file->handle = NfcAioMsg_GetU64(reply, NFC_AIO_OPEN_REPLY_HANDLE);
  file->openType = openType;
  file->openFlags = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_FLAGS);
  file->readOnly = openType == NFC_AIO_OPEN_TYPE_DISK ? (file->openFlags & kOpenReadOnly) != 0
                                                      : (file->openFlags & kFileOpenWritable) == 0;
  // The lock covers just the list, which callers closing other files may be changing at the same
  // time.
  Lock(context);
  bool listed = NfcAioList_Append(context, &context->openFiles, file);
  Unlock(context);
  if (!listed) {
    NfcAioFree(context, &file);
    NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
    return;
  }
  auto *result = static_cast<NfcAioOpenResult *>(op->output);
  // The caller gets a pointer to the listed object, not a copy. It stays valid until the file's
  // close reply, or until the file is dropped from a failed or closed session.
  result->file = file;
  result->flags = file->openFlags;
  // For the other open types the capacity and geometry keep the zeros that NfcAio_OpenDisk put
  // there.
  if (openType == NFC_AIO_OPEN_TYPE_DISK) {
    result->capacity = NfcAioMsg_GetU64(reply, NFC_AIO_OPEN_REPLY_CAPACITY);
    result->sectorSize = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_SECTOR_SIZE);
    result->cylinders = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_CYLINDERS);
    result->heads = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_HEADS);
    result->sectorsPerTrack = NfcAioMsg_GetU32(reply, NFC_AIO_OPEN_REPLY_SECTORS);
  }
}

NfcErr TakeDDBList(NfcSession *session, NfcAioOp *op, const NfcAioMsg *reply) {
  NfcAioContext *context = NfcAioGetContext(session);
  uint32_t length = NfcAioMsg_GetU32(reply, NFC_AIO_DDB_LIST_REPLY_LENGTH);
  char *list = nullptr;
  NfcErr result = NfcAioRecvString(session, length, &list);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Recv failed to get DDB keys: %s\n", __func__, NfcErr_Name(result));
    NfcAioLogFatalSessionError(session, result);
    return result;
  }
  // The text was read from the stream whether or not the request had already failed; only the
  // splitting is skipped, so no list has to be taken back later.
  if (list != nullptr && op->result == NFC_SUCCESS) {
    result = NfcSplitDDBKeys(list, length, static_cast<NfcDDBList *>(op->output), __func__);
  }
  NfcAioFree(context, &list);
  NfcAioLogFatalSessionError(session, result);
  return result;
}

NfcErr TakeDDBValue(NfcSession *session, NfcAioOp *op, const NfcAioMsg *reply) {
  NfcAioContext *context = NfcAioGetContext(session);
  char *value = nullptr;
  NfcErr result =
      NfcAioRecvString(session, NfcAioMsg_GetU32(reply, NFC_AIO_DDB_GET_REPLY_LENGTH), &value);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Recv failed to get value: %s\n", __func__, NfcErr_Name(result));
    NfcAioLogFatalSessionError(session, result);
    return result;
  }
  // On success the string itself is handed to the caller without another copy, and NfcAioRelease
  // takes it away from the context. If the request has already failed, the string is dropped by
  // the free below.
  if (op->result == NFC_SUCCESS && value != nullptr) {
    *static_cast<char **>(op->output) = value;
    NfcAioRelease(context, &value);
  }
  NfcAioFree(context, &value);
  return NFC_SUCCESS;
}

/*
 * One reply. Receives run without the lock: the operation cannot go away meanwhile, as only
 * this thread marks it done. Returns what ends the loop (an error), else NFC_SUCCESS.
 */
NfcErr HandleReply(NfcSession *session, const NfcAioMsg *reply, bool *closed) {
  NfcAioContext *context = NfcAioGetContext(session);
  uint32_t type = NfcAioMsg_Type(reply);
  // Handled before the lookup because a progress report names its operation in the message body
  // and completes nothing.
  if (type == NFC_AIO_MSG_PROGRESS) {
    // No request of this client asks for progress callbacks: the report is only logged.
    NfcLog_Debug("%s: Progress of opId %d: %I64u of %I64u\n", "NfcAioClientReceiveLoop",
                 NfcAioMsg_GetU32(reply, NFC_AIO_PROGRESS_OP_ID),
                 NfcAioMsg_GetU64(reply, NFC_AIO_PROGRESS_DONE),
                 NfcAioMsg_GetU64(reply, NFC_AIO_PROGRESS_TOTAL));
    return NFC_SUCCESS;
  }
  Lock(context);
  NfcErr fatal = context->fatalError;
  // The pointer is used after the lock is released. That holds because an operation leaves the
  // list only once it is done, and it is this thread that marks it so.
  NfcAioOp *op = fatal == NFC_SUCCESS ? FindOp(context, NfcAioMsg_OpId(reply)) : nullptr;
  Unlock(context);
  if (fatal != NFC_SUCCESS) {
    return fatal;
  }
  if (type == NFC_AIO_MSG_INJECT_ERROR) {
    return Violation(session, NFC_SESSION_ERROR, "Unexpected reply to an inject-error request",
                     reply);
  }
  if (op == nullptr) {
    return Violation(session, NFC_SESSION_ERROR, "No outstanding operation for the reply", reply);
  }
  // An error reply can answer any request; other replies must have the type of the request they
  // name. The cases below therefore may trust fields such as the output or the file to belong to
  // that type.
  if (type != NFC_AIO_MSG_ERROR && type != op->type) {
    return Violation(session, NFC_SESSION_ERROR, "The reply does not answer its request", reply);
  }
  bool done = true;
  NfcErr result = NFC_SUCCESS;
  switch (type) {
    case NFC_AIO_MSG_ERROR: {
      char text[NFC_AIO_ERROR_TEXT_SIZE];
      result = RecvErrorText(session, NfcAioMsg_GetU32(reply, NFC_AIO_ERROR_TEXT_LENGTH), text);
      if (result != NFC_SUCCESS) {
        NfcLog_Error("%s: Failed to receive an error message: %s\n", "NfcAioClientReceiveLoop",
                     NfcErr_Name(result));
        return result;
      }
      NfcLog_Error("%s: Error from server: %s\n", "NfcAioClientReceiveLoop", text);
      // Only the first error is kept, with the detail that belongs to it.
      if (op->result == NFC_SUCCESS) {
        op->result = static_cast<NfcErr>(NfcAioMsg_GetU32(reply, NFC_AIO_ERROR_CODE));
        if (op->errorDetail != nullptr) {
          *op->errorDetail = NfcAioMsg_GetU64(reply, NFC_AIO_ERROR_DETAIL);
        }
      }
      // A greeted server follows with the operation's own reply, which completes it.
      done = !session->greeted;
      break;
    }
    case NFC_AIO_MSG_CLOSE_SESSION:
      *closed = true;
      break;
    case NFC_AIO_MSG_OPEN_FILE:
      // When an error came first, the open reply that follows creates no file object and only
      // completes the request.
      if (op->result == NFC_SUCCESS) {
        TakeOpenReply(session, op, reply);
      }
      break;
    case NFC_AIO_MSG_CLOSE_FILE: {
      Lock(context);
      // The file object lives until the server has answered the close. The caller's pointer is
      // invalid from here on, and this happens before the close request reports its result.
      bool listed = NfcAioList_Remove(context, &context->openFiles, op->file);
      if (listed) {
        NfcAioFree(context, &op->file);
      } else {
        NfcLog_Error("%s: Failed to locate the file being closed\n", "NfcAioClientReceiveLoop");
        NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
      }
      Unlock(context);
      result = listed ? NFC_SUCCESS : NFC_SESSION_ERROR;
      break;
    }
    case NFC_AIO_MSG_IO: {
      bool read = (op->ioFlags & NFC_AIO_IO_READ) != 0;
      // The direction decides whether data follows the header, so a mismatch would make the rest
      // of the stream unreadable.
      if (read != ((NfcAioMsg_GetU32(reply, NFC_AIO_IO_FLAGS) & NFC_AIO_IO_READ) != 0)) {
        return Violation(session, NFC_SESSION_ERROR, "The I/O reply has the wrong direction",
                         reply);
      }
      if (read) {
        result = RecvReadPiece(session, op, reply);
        // A read stays outstanding until its last piece; a write is finished by a single reply.
        done = op->remaining == 0;
      } else {
        op->remaining = 0;
      }
      break;
    }
    case NFC_AIO_MSG_OPEN_SESSION:
    case NFC_AIO_MSG_DDB_SET:
      break;
    case NFC_AIO_MSG_DDB_GET:
      result = TakeDDBValue(session, op, reply);
      break;
    case NFC_AIO_MSG_DDB_LIST:
      result = TakeDDBList(session, op, reply);
      break;
    default:
      return Violation(session, NFC_SESSION_ERROR, "Unexpected reply", reply);
  }
  if (result != NFC_SUCCESS) {
    return result;
  }
  if (done) {
    Lock(context);
    NfcAioOpDone(session, op, reply);
    Unlock(context);
  }
  return NFC_SUCCESS;
}

// Reads one message at a time and gives each to HandleReply until the session is closed or
// something fails. On the way out it ends all remaining operations, so nobody is left waiting for
// a reply that can no longer come.
DWORD NfcAioClientReceiveLoop(void *parameter) {
  auto *session = static_cast<NfcSession *>(parameter);
  NfcAioContext *context = NfcAioGetContext(session);
  NfcLog_Info("%s: Entering AIO client receive loop.\n", __func__);
  NfcErr status = NFC_SUCCESS;
  bool closed = false;
  while (!closed && status == NFC_SUCCESS) {
    NfcAioMsg reply;
    status = NfcAioGetMessage(session, &reply);
    if (status != NFC_SUCCESS) {
      NfcLog_Error("%s: Failed to receive an AIO message: %s\n", __func__, NfcErr_Name(status));
      break;
    }
    status = HandleReply(session, &reply, &closed);
  }
  Lock(context);
  if (context->fatalError == NFC_SUCCESS) {
    NfcAioLogFatalSessionErrorLocked(session, status);
  }
  // Stops the send thread before the remaining operations are failed. The running flag is cleared
  // only after that, because failing them calls callbacks, and the closing session must not free
  // the context while those run.
  context->receiveEnded = 1;
  NfcAioFailAllOps(session);
  context->receiveRunning = 0;
  Broadcast(context);
  Unlock(context);
  NfcLog_Info("%s: Exiting AIO client receive loop.\n", __func__);
  return 0;
}

/* ---- Files. */

/* Lock held. A file of a faulted session goes once nothing of it is outstanding any more. */
NfcErr DropFaultedFile(NfcSession *session, NfcAioFile *file, const char *caller) {
  NfcAioContext *context = NfcAioGetContext(session);
  // The waiter count is what makes NfcAioOpCompleted send a wake-up when the last I/O ends;
  // without it this thread could sleep on. The requests themselves are failed by the receive
  // thread.
  file->waiters++;
  while (file->outstandingIo.load() > 0) {
    Wait(context);
  }
  file->waiters--;
  NfcAioList_Remove(context, &context->openFiles, file);
  NfcAioFree(context, &file);
  return Faulted(caller, context->fatalError);
}

// Waits until the file is idle and then queues the close request. Only the session's own shutdown
// passes true for the last argument: it already holds the session async lock and would otherwise
// wait for itself.
NfcErr CloseFile(NfcAioFile *file, uint64_t *errorDetail, NfcAioCallback callback,
                 void *argument, bool holdsSessionLock) {
  NfcSession *session = file->session;
  NfcAioContext *context = NfcAioGetContext(session);
  // Allocated before the file is marked as closing, so running out of memory leaves the file open
  // and usable.
  NfcAioOp *op = NewFileOp(file, NFC_AIO_MSG_CLOSE_FILE, errorDetail, callback, argument);
  if (op == nullptr) {
    return NFC_NO_MEMORY;
  }
  Lock(context);
  NfcErr result = NFC_SUCCESS;
  if (context->fatalError != NFC_SUCCESS) {
    FreeOp(context, op);
    result = DropFaultedFile(session, file, "NfcAio_CloseFile");
  } else if (file->closing) {
    NfcLog_Error("%s: The file is already being closed", "NfcAio_CloseFile");
    FreeOp(context, op);
    result = NFC_INVALID_REQUEST;
  } else {
    // From now on NfcAio_AIO refuses new requests for this file and a second close is turned away,
    // so the count awaited below can only fall.
    file->closing = 1;
    file->waiters++;
    while (context->fatalError == NFC_SUCCESS &&
           (file->outstandingIo.load() > 0 || file->asyncLockCount > 0 ||
            (!holdsSessionLock && context->sessionAsyncLockCount > 0))) {
      Wait(context);
    }
    file->waiters--;
    // The session may have failed during the wait. The close request then could not be answered,
    // so the file is dropped locally.
    if (context->fatalError != NFC_SUCCESS) {
      FreeOp(context, op);
      result = DropFaultedFile(session, file, "NfcAio_CloseFile");
    } else {
      // Queue is called directly because Submit would take the lock again and, during shutdown,
      // wait on the session async lock.
      result = Queue(session, op);
    }
  }
  Unlock(context);
  return result;
}

NfcErr QueueDDB(NfcAioFile *file, uint32_t type, const char *key, const char *value,
                void *output, uint64_t *errorDetail, NfcAioCallback callback, void *argument,
                const char *caller) {
  NfcAioContext *context = NfcAioGetContext(file->session);
  NfcAioOp *op = NewFileOp(file, type, errorDetail, callback, argument);
  if (op == nullptr) {
    return NFC_NO_MEMORY;
  }
  op->output = output;
  // The strings are copied because the request may be sent after the caller has returned and
  // reused its memory.
  if ((key != nullptr && (op->key = NfcAioStrdup(context, key)) == nullptr) ||
      (value != nullptr && (op->value = NfcAioStrdup(context, value)) == nullptr)) {
    FreeOp(context, op);
    return NFC_NO_MEMORY;
  }
  // Only a set request waits for the file's async lock. Get and list requests pass no file and
  // wait just for the session's lock.
  return Submit(file->session, op, type == NFC_AIO_MSG_DDB_SET ? file : nullptr, caller);
}

}  // namespace

/* ---- Context. */

NfcErr NfcAioInitSession(NfcSession *session, const NfcAioSessionParams *params) {
  auto *context = static_cast<NfcAioContext *>(calloc(1, sizeof(NfcAioContext)));
  if (context == nullptr) {
    NfcLog_Error("%s: Could not allocate the AIO context for the session\n", __func__);
    return NFC_NO_MEMORY;
  }
  context->flags = params->flags;
  context->ioBufferSize =
      params->ioBufferSize != 0 ? params->ioBufferSize : NFC_AIO_DEFAULT_IO_BUFFER_SIZE;
  context->bufferSetCount =
      params->bufferSetCount != 0 ? params->bufferSetCount : NFC_AIO_DEFAULT_BUFFER_SETS;
  auto *threadCtx = static_cast<NfcAioThreadCtx *>(NfcAioCalloc(context, sizeof(NfcAioThreadCtx)));
  if (threadCtx == nullptr) {
    NfcLog_Error("%s : Failed to allocate thread ctx memory\n", __func__);
    NfcLog_Error("%s : Could not allocate the thread context for the session\n", __func__);
    free(context);
    return NFC_NO_MEMORY;
  }
  threadCtx->session = session;
  threadCtx->lock = MXUser_CreateExclLock("NfcAioLock", NFC_AIO_LOCK_RANK);
  threadCtx->condVar = MXUser_CreateCondVarExclLock(threadCtx->lock);
  context->threadCtx = threadCtx;
  // The context is attached only when its lock and condition variable exist, so a failure above
  // leaves the session without one.
  session->aioContext = context;
  Nfc_TurnOffNagle(session);
  return NFC_SUCCESS;
}

// Both threads must have ended before this is called, because the lock they use is destroyed here.
// Operations left over are freed without calling their callbacks.
void NfcAioCleanupSession(NfcSession *session) {
  NfcAioContext *context = NfcAioGetContext(session);
  if (context == nullptr) {
    return;
  }
  // What no reply ever ended (a session whose threads never ran or were lost) goes with it.
  while (void *op = NfcAioList_PopFirst(context, &context->ops)) {
    FreeOp(context, static_cast<NfcAioOp *>(op));
  }
  while (void *file = NfcAioList_PopFirst(context, &context->openFiles)) {
    NfcAioFree(context, &file);
  }
  // The condition variable was created from the lock, so it goes first, and the structure holding
  // both goes after them.
  MXUser_DestroyCondVar(context->threadCtx->condVar);
  MXUser_DestroyExclLock(context->threadCtx->lock);
  NfcAioFree(context, &context->threadCtx);
  NfcAioPutBuffer(context, &context->readAhead);
  NfcAioPutBuffer(context, &context->msgBuffer);
  NfcAioPutBuffer(context, &context->compressBuffer);
  NfcAioPutBuffer(context, &context->decompressBuffer);
  NfcAioReportLeaks(context);
  free(context);
  // With the pointer cleared, NfcAio_IsSessionOpen reports false and the session may be opened
  // again.
  session->aioContext = nullptr;
}

/* ---- Public. */

bool NfcAio_IsSessionOpen(const NfcSession *session) {
  return session != nullptr && session->aioContext != nullptr;
}

NfcErr NfcAio_OpenSession(NfcSession *session, const NfcAioSessionParams *params) {
  NfcLog_Debug("%s: Opening an AIO session.\n", __func__);
  if (NfcAio_IsSessionOpen(session)) {
    return NFC_INVALID_REQUEST;
  }
  NfcErr result = NfcAioInitSession(session, params);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to initialize the AIO session: %s\n", __func__, NfcErr_Name(result));
    return result;
  }
  // A failed exchange leaves the context for closing; faulted, so that no request waits on it.
  NfcMessage message;
  // The switch to asynchronous mode is agreed with ordinary messages. This must be finished before
  // the receive thread starts, as both would read from the same stream.
  NfcMessage_Init(&message, NFC_MSG_OPEN_ASYNC);
  result = NfcSendMessage(session, &message);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to send open AIO message: %s\n", __func__, NfcErr_Name(result));
    NfcAioLogFatalSessionError(session, result);
    return result;
  }
  result = NfcGetMessage(session, &message);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to receive AIO open message: %s\n", __func__, NfcErr_Name(result));
    NfcAioLogFatalSessionError(session, result);
    return result;
  }
  NfcAioContext *context = NfcAioGetContext(session);
  NfcAioOp *op = NewOp(context, NFC_AIO_MSG_OPEN_SESSION);
  if (op == nullptr) {
    return NFC_NO_MEMORY;
  }
  op->params = *params;
  // Both flags are set before the threads exist. A thread clears its own flag when it ends, and
  // setting it afterwards could overwrite that, leaving the closing session waiting for a thread
  // that is gone.
  context->sendRunning = 1;
  context->receiveRunning = 1;
  context->sendThread = CreateThread(nullptr, 0, NfcAioClientSendLoop, session, 0, nullptr);
  if (context->sendThread == nullptr) {
    context->sendRunning = 0;
  }
  context->receiveThread = CreateThread(nullptr, 0, NfcAioClientReceiveLoop, session, 0, nullptr);
  if (context->receiveThread == nullptr) {
    context->receiveRunning = 0;
  }
  if (context->sendThread == nullptr || context->receiveThread == nullptr) {
    // The thread that did start sees the fault and ends; closing joins it.
    FreeOp(context, op);
    NfcAioLogFatalSessionError(session, NFC_THREAD_ERROR);
    return NFC_THREAD_ERROR;
  }
  // The open-session result shows as the fatal error at the next request, if it failed.
  Lock(context);
  // Without a callback this waits for the server's answer, so the first real request cannot
  // overtake the open-session request.
  Queue(session, op);
  Unlock(context);
  return NFC_SUCCESS;
}

NfcErr NfcAio_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                       NfcAioOpenResult *openResult, uint64_t *errorDetail,
                       NfcAioCallback callback, void *argument) {
  if (strlen(path) > NFC_AIO_MAX_PATH_LENGTH) {
    NfcLog_Error("%s: The file path is too long", __func__);
    return NFC_INVALID_ARGUMENT;
  }
  NfcAioContext *context = NfcAioGetContext(session);
  if (context == nullptr) {
    return NFC_NOT_CONNECTED;
  }
  // Cleared before anything is queued, so the fields are defined on each later failure, and those
  // a non-disk reply does not fill stay zero.
  memset(openResult, 0, sizeof *openResult);
  NfcAioOp *op = NewOp(context, NFC_AIO_MSG_OPEN_FILE);
  if (op == nullptr || (op->path = NfcAioStrdup(context, path)) == nullptr) {
    if (op != nullptr) {
      FreeOp(context, op);
    }
    return NFC_NO_MEMORY;
  }
  op->openFlags = flags;
  op->output = openResult;
  op->errorDetail = errorDetail;
  op->callback = callback;
  op->argument = argument;
  return Submit(session, op, nullptr, __func__);
}

NfcErr NfcAio_AIO(NfcAioFile *file, uint32_t ioFlags, uint32_t compressionType, uint64_t offset,
                  uint32_t length, void *buffer, const NfcCompressionInfo *compression,
                  uint64_t *errorDetail, NfcAioCallback callback, void *argument) {
  if ((ioFlags & NFC_AIO_IO_SYNC) != 0) {
    if (file->readOnly) {
      NfcLog_Error("%s: Cannot sync in read-only mode", __func__);
      return NFC_INVALID_REQUEST;
    }
    uint32_t noIo = file->openType == NFC_AIO_OPEN_TYPE_OBJECT ? kObjectOpenNoIo : kOpenNoIo;
    if (file->openType != NFC_AIO_OPEN_TYPE_FILE && (file->openFlags & noIo) != 0) {
      NfcLog_Error("%s: Can't sync, file was opened with OPEN_NOIO flag", __func__);
      return NFC_INVALID_REQUEST;
    }
  }
  const bool precompressed = (ioFlags & NFC_AIO_IO_PRECOMPRESSED) != 0;
  // An empty buffer pointer is accepted only with a length of zero, as a sync uses it.
  if ((precompressed && compression == nullptr) || (length > 0 && buffer == nullptr)) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcSession *session = file->session;
  NfcAioContext *context = NfcAioGetContext(session);
  NfcAioOp *op = NewFileOp(file, NFC_AIO_MSG_IO, errorDetail, callback, argument);
  if (op == nullptr) {
    return NFC_NO_MEMORY;
  }
  op->ioFlags = ioFlags;
  op->compressionType = compressionType;
  op->offset = offset;
  // For precompressed data the length argument is the packed size, and the unpacked size comes
  // from the compression information. A block of 65536 bytes packed into 20000 has a total length
  // of 65536 and a data length of 20000.
  op->totalLength = precompressed ? compression->typeOrUncompressedLength : length;
  op->dataLength = length;
  // Counts unpacked bytes still to arrive. A write starts at zero, since it ends with one reply.
  op->remaining = (ioFlags & NFC_AIO_IO_READ) != 0 ? op->totalLength : 0;
  op->buffer = static_cast<uint8_t *>(buffer);
  Lock(context);
  NfcErr result = Admit(session, file, __func__);
  // Tested after Admit, because that may sleep with the lock released and a close can begin
  // meanwhile.
  if (result == NFC_SUCCESS && file->closing) {
    NfcLog_Error("%s: Cannot do IO when the file being closed", __func__);
    result = NFC_INVALID_REQUEST;
  }
  if (result == NFC_SUCCESS) {
    file->outstandingIo.fetch_add(1);
    result = Queue(session, op);
  } else {
    FreeOp(context, op);
  }
  Unlock(context);
  return result;
}

// A sync is an I/O request without data. It therefore counts as outstanding I/O, and NfcAio_Wait
// and closing the file wait for it as well.
NfcErr NfcAio_Sync(NfcAioFile *file, uint64_t *errorDetail, NfcAioCallback callback,
                   void *argument) {
  return NfcAio_AIO(file, NFC_AIO_IO_SYNC, NFC_COMPRESSION_NONE, 0, 0, nullptr, nullptr,
                    errorDetail, callback, argument);
}

// Returns once the file has no I/O outstanding. The result shows only whether the session has
// failed; errors of single requests go to their own callers. It must not be called from an I/O
// callback of the same file, as that request is counted until its callback has returned.
NfcErr NfcAio_Wait(NfcAioFile *file) {
  NfcAioContext *context = NfcAioGetContext(file->session);
  Lock(context);
  file->waiters++;
  while (file->outstandingIo.load() > 0) {
    Wait(context);
  }
  file->waiters--;
  NfcErr result = context->fatalError;
  Unlock(context);
  return result;
}

NfcErr NfcAio_CloseFile(NfcAioFile *file, uint64_t *errorDetail, NfcAioCallback callback,
                        void *argument) {
  return CloseFile(file, errorDetail, callback, argument, false);
}

NfcErr NfcAio_DDBSet(NfcAioFile *file, const char *key, const char *value, uint64_t *errorDetail,
                     NfcAioCallback callback, void *argument) {
  return QueueDDB(file, NFC_AIO_MSG_DDB_SET, key, value, nullptr, errorDetail, callback, argument,
                  __func__);
}

NfcErr NfcAio_DDBGet(NfcAioFile *file, const char *key, char **value, uint64_t *errorDetail,
                     NfcAioCallback callback, void *argument) {
  *value = nullptr;
  // The result is set to null beforehand, so it is defined even when the request is refused. On
  // success the caller owns the string.
  return QueueDDB(file, NFC_AIO_MSG_DDB_GET, key, nullptr, value, errorDetail, callback, argument,
                  __func__);
}

NfcErr NfcAio_DDBEnum(NfcAioFile *file, uint64_t *errorDetail, NfcDDBList *keyList,
                      NfcAioCallback callback, void *argument) {
  keyList->keys = nullptr;
  keyList->count = 0;
  return QueueDDB(file, NFC_AIO_MSG_DDB_LIST, nullptr, nullptr, keyList, errorDetail, callback,
                  argument, __func__);
}

NfcErr NfcAio_ReleaseFileAsyncLock(NfcAioFile *file, int32_t *count) {
  NfcAioContext *context = NfcAioGetContext(file->session);
  Lock(context);
  NfcErr result = NFC_SUCCESS;
  if (file->asyncLockCount == 0) {
    NfcLog_Error("%s: The async file lock count is already zero\n", __func__);
    result = NFC_INVALID_REQUEST;
  } else if (--file->asyncLockCount == 0) {
    Broadcast(context);
  }
  *count = file->asyncLockCount;
  Unlock(context);
  return result;
}

// Shuts down in a fixed order: hold back new requests, let running ones finish, close the files,
// send the close request, wait for both threads, then free the context. A failed session skips the
// steps that need the server but still joins the threads and cleans up.
void NfcAio_CloseSession(NfcSession *session) {
  NfcAioContext *context = NfcAioGetContext(session);
  if (context == nullptr) {
    return;
  }
  Lock(context);
  context->closing = 1;
  if (context->fatalError != NFC_SUCCESS) {
    Faulted("NfcAio_AcquireSessionAsyncLock", context->fatalError);
  } else {
    // Raising the count keeps other requests waiting in Admit while the list drains. It also makes
    // NfcAioOpCompleted send the wake-up for the empty list that this loop waits for.
    context->sessionAsyncLockCount++;
    while (context->ops.count > 0) {
      Wait(context);
    }
  }
  // Every open file, first file first; a file whose close fails stays for the clean-up.
  for (int32_t index = 0;;) {
    auto *file = static_cast<NfcAioFile *>(NfcAioList_ItemAt(&context->openFiles, index));
    if (file == nullptr) {
      break;
    }
    // CloseFile takes the lock itself.
    Unlock(context);
    CloseFile(file, nullptr, nullptr, nullptr, true);
    Lock(context);
    // A closed file has left the list, so the next one has moved to the same index. If the same
    // file is still there, its close failed and the index steps past it, which keeps the loop from
    // trying it forever. The old pointer is only compared, not followed.
    index += NfcAioList_ItemAt(&context->openFiles, index) == file ? 1 : 0;
  }
  // The close request makes sense only while the receive thread is there to take the answer; its
  // reply ends that loop, and sending it ends the send loop.
  if (context->fatalError == NFC_SUCCESS && context->receiveRunning) {
    NfcAioOp *op = NewOp(context, NFC_AIO_MSG_CLOSE_SESSION);
    if (op != nullptr) {
      Enqueue(session, op);  // nobody waits for it: the receive thread completes it
    }
  }
  while (context->sendRunning || context->receiveRunning) {
    Wait(context);
  }
  Unlock(context);
  for (HANDLE *thread : {&context->sendThread, &context->receiveThread}) {
    if (*thread != nullptr) {
      // A cleared running flag does not mean that the thread has finished: it still has to release
      // the lock and write its log line. The clean-up destroys that lock, so the threads
      // themselves are waited for.
      WaitForSingleObject(*thread, INFINITE);
      CloseHandle(*thread);
      *thread = nullptr;
    }
  }
  Lock(context);
  if (context->fatalError != NFC_SUCCESS) {
    Faulted("NfcAio_ReleaseSessionAsyncLock", context->fatalError);
  } else if (context->sessionAsyncLockCount == 0) {
    NfcLog_Error("%s: The async session lock count is already zero\n",
                 "NfcAio_ReleaseSessionAsyncLock");
  } else if (--context->sessionAsyncLockCount == 0) {
    Broadcast(context);
  }
  Unlock(context);
  NfcAioCleanupSession(session);
}
