/*
 * Kind 0: the system's own raw NBD protocol over a plain TCP socket, little-endian.
 *
 *   open request 280 bytes: u32 type 0 at 0, u32 length at 12, the NUL-terminated path at 24
 *   open reply    80 bytes: u32 status at 8, u64 capacity at 24, u32 geometry at 64, 68, 72
 *   read/write    40 bytes: u32 type 2/3 at 0, u32 length at 12, u64 offset at 24, u32 count at
 *                           32 (at most 10,240); a write's data follows
 *   reply         24 bytes: u32 status at 8, u32 data length at 16; a read's data follows
 *
 * Writes are pipelined: up to 20 go out before their replies are read, all of them before the
 * next read, when the twentieth is sent, and at sync, wait and close, which report a failed reply.
 * A reply that failed or reported an error breaks the context for good: the stream can no longer
 * be trusted to be in step, so every later read, write, sync, wait and close fails with 17.
 */
#include <cstring>

#include "log/log.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcMessage.h"
#include "ssl/sslSocket.h"
#include "win32/win32Socket.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kOpenRequestSize = 280;
constexpr size_t kOpenReplySize = 80;
constexpr size_t kIoRequestSize = 40;
constexpr size_t kReplySize = 24;

constexpr uint32_t kTypeOpen = 0;
constexpr uint32_t kTypeRead = 2;
constexpr uint32_t kTypeWrite = 3;

constexpr size_t kTypeOffset = 0;
constexpr size_t kLengthOffset = 12;
constexpr size_t kPathOffset = 24;
constexpr size_t kMaxPathLength = 254;  // of a field of 256 bytes
constexpr size_t kStatusOffset = 8;
constexpr size_t kCapacityOffset = 24;
constexpr size_t kGeometryOffset = 64;
constexpr size_t kIoOffsetOffset = 24;
constexpr size_t kIoCountOffset = 32;
constexpr size_t kDataLengthOffset = 16;

/* Select waits: 2 s at most 300 times for writing, 10 s at most 60 times for reading. */
constexpr int32_t kWriteWaitSeconds = 2;
constexpr int32_t kWriteMaxWaits = 300;
constexpr int32_t kReadWaitSeconds = 10;
constexpr int32_t kReadMaxWaits = 60;

void Put(uint8_t *bytes, size_t size, size_t offset, uint64_t value, size_t width) {
  Nfc_PutLE(bytes, size, offset, value, width);
}

uint32_t Get32(const uint8_t *bytes, size_t size, size_t offset) {
  return static_cast<uint32_t>(Nfc_GetLE(bytes, size, offset, 4));
}

/* Waits until the socket is ready; NBD_ERR_SOCKET_IO (logged) when it is not. */
NbdErr WaitReady(SOCKET socket, bool forWrite, int32_t seconds, int32_t maxWaits,
                 const char *caller) {
  int32_t waits = 0;
  for (;;) {
    WsFdSet ready;
    WsFdSet exceptional;
    Ws_FdZero(&ready);
    Ws_FdZero(&exceptional);
    Ws_FdSet(socket, &ready);
    Ws_FdSet(socket, &exceptional);
    const WsTimeval timeout = {seconds, 0};
    int32_t count = Ws_select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                              &exceptional, &timeout);
    waits++;
    if (count == SOCKET_ERROR) {
      LogInfo("%s: error 0x%x waiting for socket to be ready\n", caller, WSAGetLastError());
      return NBD_ERR_SOCKET_IO;
    }
    if (count > 0) {
      if (Ws_FdIsSet(socket, &exceptional)) {
        LogInfo("%s: Exception from select on socket: 0x%x\n", caller, WSAGetLastError());
        return NBD_ERR_SOCKET_IO;
      }
      break;
    }
    if (waits >= maxWaits) {
      LogInfo("%s: timed out waiting for socket to be ready\n", caller);
      return NBD_ERR_SOCKET_IO;
    }
  }
  if (waits > 1) {
    LogInfo("%s: select'd %ld times\n", caller, waits);
  }
  return NBD_ERR_SUCCESS;
}

NbdErr NbdSocketWrite(NBD_Context *context, const void *data, size_t length) {
  SSLSocket *socket = context->socket;
  const char *at = static_cast<const char *>(data);
  while (length > 0) {
    NbdErr result = WaitReady(socket->fd, true, kWriteWaitSeconds, kWriteMaxWaits, __func__);
    if (result != NBD_ERR_SUCCESS) {
      return result;
    }
    int32_t piece = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    int32_t sent = SSLSocket_Write(socket, at, piece);
    if (sent < 0) {
      int32_t error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        LogInfo("%s failed with error 0x%x\n", __func__, error);
        return NBD_ERR_SOCKET_IO;
      }
      sent = 0;
    }
    at += sent;
    length -= static_cast<size_t>(sent);
  }
  return NBD_ERR_SUCCESS;
}

NbdErr NbdSocketRead(NBD_Context *context, void *buffer, size_t length) {
  SSLSocket *socket = context->socket;
  char *at = static_cast<char *>(buffer);
  while (length > 0) {
    if (SSLSocket_Pending(socket) > 0) {
      LogInfo("%s: no need for select - going straight to read\n", __func__);
    } else {
      NbdErr result = WaitReady(socket->fd, false, kReadWaitSeconds, kReadMaxWaits, __func__);
      if (result != NBD_ERR_SUCCESS) {
        return result;
      }
    }
    int32_t piece = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    int32_t got = SSLSocket_Read(socket, at, piece);
    if (got == 0) {
      LogInfo("%s got EOF!\n", __func__);
      return NBD_ERR_SOCKET_IO;
    }
    if (got < 0) {
      int32_t error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        LogInfo("%s failed with error 0x%x\n", __func__, error);
        return NBD_ERR_SOCKET_IO;
      }
      got = 0;
    }
    at += got;
    length -= static_cast<size_t>(got);
  }
  return NBD_ERR_SUCCESS;
}

/* Reads the reply of every write sent; a broken context reads nothing and fails. */
NbdErr NbdDrainWriteReplies(NBD_Context *context) {
  if (context->broken) {
    return NBD_ERR_WRITE_FAILED;
  }
  while (context->writesOutstanding > 0) {
    uint8_t reply[kReplySize];
    NbdErr result = NbdSocketRead(context, reply, sizeof reply);
    if (result != NBD_ERR_SUCCESS) {
      LogInfo("%s(): Read of reply failed with error %d\n", __func__, result);
      context->broken = true;
      return result;
    }
    uint32_t status = Get32(reply, sizeof reply, kStatusOffset);
    if (status != 0) {
      LogInfo("%s(): Got error %d from read\n", __func__, status);
      context->broken = true;
      return NBD_ERR_DEVICE_SERVER;
    }
    context->writesOutstanding--;
  }
  return NBD_ERR_SUCCESS;
}

/* A failed send or reply leaves the stream out of step. */
NbdErr Broken(NBD_Context *context, NbdErr result) {
  context->broken = true;
  return result;
}

/* The 40 bytes of a read or write request. */
void IoRequest(uint8_t *request, uint32_t type, uint64_t offset, uint32_t count) {
  memset(request, 0, kIoRequestSize);
  Put(request, kIoRequestSize, kTypeOffset, type, 4);
  Put(request, kIoRequestSize, kLengthOffset, kIoRequestSize, 4);
  Put(request, kIoRequestSize, kIoOffsetOffset, offset, 8);
  Put(request, kIoRequestSize, kIoCountOffset, count, 4);
}

NbdErr RawRead(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer) {
  if (context->broken) {
    return NBD_ERR_WRITE_FAILED;
  }
  NbdErr result = NbdDrainWriteReplies(context);
  if (result != NBD_ERR_SUCCESS) {
    return result;
  }
  uint8_t *at = static_cast<uint8_t *>(buffer->base);
  uint64_t offset = startSector * NBD_SECTOR_SIZE;
  uint64_t left = buffer->len;
  while (left > 0) {
    uint32_t asked = left < NBD_RAW_CHUNK ? static_cast<uint32_t>(left) : NBD_RAW_CHUNK;
    uint8_t request[kIoRequestSize];
    IoRequest(request, kTypeRead, offset, asked);
    result = NbdSocketWrite(context, request, sizeof request);
    if (result != NBD_ERR_SUCCESS) {
      LogInfo("%s: Send failed with error %d\n", "NBDRead", result);
      return Broken(context, result);
    }
    uint8_t reply[kReplySize];
    result = NbdSocketRead(context, reply, sizeof reply);
    if (result != NBD_ERR_SUCCESS) {
      LogInfo("%s: Read of reply failed with error %d\n", "NBDRead", result);
      return Broken(context, result);
    }
    uint32_t status = Get32(reply, sizeof reply, kStatusOffset);
    if (status != 0) {
      LogInfo("%s: Got error %d from read\n", "NBDRead", status);
      return Broken(context, NBD_ERR_DEVICE_SERVER);
    }
    uint32_t length = Get32(reply, sizeof reply, kDataLengthOffset);
    if (length > asked) {
      LogInfo("%s: returned data length exceeds buffer size!", "NBDRead");
      return Broken(context, NBD_ERR_INSUFFICIENT_RESOURCES);
    }
    if (length == 0) {
      // The read would never advance.
      LogInfo("%s: returned no data for %u bytes\n", "NBDRead", asked);
      return Broken(context, NBD_ERR_DEVICE_SERVER);
    }
    result = NbdSocketRead(context, at, length);
    if (result != NBD_ERR_SUCCESS) {
      LogInfo("%s: Read of data failed with error %d\n", "NBDRead", result);
      return Broken(context, result);
    }
    at += length;
    offset += length;
    left -= length;
  }
  return NBD_ERR_SUCCESS;
}

NbdErr RawWrite(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer) {
  if (context->broken) {
    return NBD_ERR_WRITE_FAILED;
  }
  const uint8_t *at = static_cast<const uint8_t *>(buffer->base);
  uint64_t offset = startSector * NBD_SECTOR_SIZE;
  uint64_t left = buffer->len;
  while (left > 0) {
    uint32_t count = left < NBD_RAW_CHUNK ? static_cast<uint32_t>(left) : NBD_RAW_CHUNK;
    // The request and its data in one send.
    uint8_t message[kIoRequestSize + NBD_RAW_CHUNK];
    IoRequest(message, kTypeWrite, offset, count);
    memcpy(message + kIoRequestSize, at, count);
    NbdErr result = NbdSocketWrite(context, message, kIoRequestSize + count);
    if (result != NBD_ERR_SUCCESS) {
      LogInfo("%s: Send failed with error %d\n", "NBDWrite", result);
      return Broken(context, result);
    }
    context->writesOutstanding++;
    if (context->writesOutstanding >= NBD_RAW_MAX_OUTSTANDING_WRITES) {
      result = NbdDrainWriteReplies(context);
      if (result != NBD_ERR_SUCCESS) {
        return result;
      }
    }
    at += count;
    offset += count;
    left -= count;
  }
  return NBD_ERR_SUCCESS;
}

NbdErr NBDConnect(NBD_Context *context, const char *host, int32_t port, const char *,
                  const char *, char **) {
  if (!NbdStartSockets(context)) {
    LogInfo("%s: WSAStartup failed\n", __func__);
    return NBD_ERR_SYSTEM_CALL;
  }
  WsAddrInfo hints = {};
  hints.ai_family = WS_AF_INET;
  hints.ai_socktype = WS_SOCK_STREAM;
  WsAddrInfo *found = nullptr;
  WsSockAddrIn address = {};
  bool resolved = false;
  if (Ws_getaddrinfo(host, nullptr, &hints, &found) == 0) {
    for (WsAddrInfo *entry = found; entry != nullptr && !resolved; entry = entry->ai_next) {
      if (entry->ai_family == WS_AF_INET && entry->ai_addrlen >= sizeof address) {
        memcpy(&address, entry->ai_addr, sizeof address);
        resolved = true;
      }
    }
    Ws_freeaddrinfo(found);
  }
  if (!resolved) {
    LogInfo("%s: gethostname failed for %s\n", __func__, host);
    return NBD_ERR_HOSTNAME_LOOKUP;
  }
  address.sin_port = static_cast<uint16_t>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
  SOCKET fd = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  if (fd == INVALID_SOCKET) {
    LogInfo("Socket creation failed with error %d\n", WSAGetLastError());
    return NBD_ERR_SOCKET_CREATION;
  }
  if (Ws_connect(fd, reinterpret_cast<const WsSockAddr *>(&address), sizeof address) != 0) {
    LogInfo("Connect failed with error %d\n", WSAGetLastError());
    Ws_closesocket(fd);
    return NBD_ERR_NETWORK_CONNECT;
  }
  context->socket = SSLSocket_New(fd, true);
  return NBD_ERR_SUCCESS;
}

NbdErr NBDOpen(NBD_Context *context, const char *path, uint32_t, NBD_DiskInfo *info,
               KestorError *outKestorError) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  size_t pathLength = strlen(path);
  if (pathLength > kMaxPathLength) {
    LogInfo("%s: the path of %zu bytes is too long\n", __func__, pathLength);
    return NBD_ERR_INVALID_INPUT;
  }
  uint8_t request[kOpenRequestSize] = {};
  Put(request, sizeof request, kTypeOffset, kTypeOpen, 4);
  Put(request, sizeof request, kLengthOffset, kOpenRequestSize, 4);
  memcpy(request + kPathOffset, path, pathLength);
  NbdErr result = NbdSocketWrite(context, request, sizeof request);
  if (result != NBD_ERR_SUCCESS) {
    LogInfo("Couldn't send open request, error %d\n", result);
    return NBD_ERR_HANDSHAKE;
  }
  uint8_t reply[kOpenReplySize];
  if (NbdSocketRead(context, reply, sizeof reply) != NBD_ERR_SUCCESS) {
    LogInfo("Couldn't read open reply\n");
    return NBD_ERR_HANDSHAKE;
  }
  uint32_t status = Get32(reply, sizeof reply, kStatusOffset);
  if (status != 0) {
    LogInfo("Open failed with return status %d\n", status);
    return NBD_ERR_HANDSHAKE;
  }
  info->capacity = Nfc_GetLE(reply, sizeof reply, kCapacityOffset, 8);
  info->sectorSize = NBD_SECTOR_SIZE;
  info->capacitySectors = info->capacity / NBD_SECTOR_SIZE;
  info->cylinders = Get32(reply, sizeof reply, kGeometryOffset);
  info->heads = Get32(reply, sizeof reply, kGeometryOffset + 4);
  info->sectorsPerTrack = Get32(reply, sizeof reply, kGeometryOffset + 8);
  LogInfo("Size of file is %I64u(%I64u) <%d, %d, %d>\n", info->capacity, info->capacitySectors,
          info->cylinders, info->heads, info->sectorsPerTrack);
  return NBD_ERR_SUCCESS;
}

NbdErr NBDRead(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
               KestorError *outKestorError, NbdDoneFn done, void *doneData) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  return NbdComplete(RawRead(context, startSector, buffer), done, doneData);
}

NbdErr NBDWrite(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
                KestorError *outKestorError, NbdDoneFn done, void *doneData) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  return NbdComplete(RawWrite(context, startSector, buffer), done, doneData);
}

NbdErr NBDSync(NBD_Context *context, KestorError *outKestorError, NbdDoneFn done,
               void *doneData) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  return NbdComplete(NbdDrainWriteReplies(context), done, doneData);
}

/* Close and wait (as sync) report the replies of the writes still outstanding. */
NbdErr NBDCloseOrWait(NBD_Context *context, KestorError *outKestorError) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  return NbdDrainWriteReplies(context);
}

void NBDDisconnect(NBD_Context *context) {
  if (context->socket != nullptr) {
    // Close has reported the replies' failure already.
    (void)NbdDrainWriteReplies(context);
    SSLSocket_Close(context->socket);
    context->socket = nullptr;
  }
  NbdReleaseConnection(context);
}

NbdErr Unimplemented(const char *name) {
  LogInfo("Calling unimplemented function : %s \n", name);
  return NBD_ERR_KESTOR;
}

NbdErr NBDDDBGet(NBD_Context *, const char *, char **, NbdDoneFn, void *) {
  return Unimplemented(__func__);
}

NbdErr NBDDDBSet(NBD_Context *, const char *, const char *, NbdDoneFn, void *) {
  return Unimplemented(__func__);
}

NbdErr NBDDDBEnum(NBD_Context *, char ***, NbdDoneFn, void *) {
  return Unimplemented(__func__);
}

bool NBDIsAsync(NBD_Context *) {
  return false;
}

}  // namespace

const NbdOps kNbdRawOps = {
    .connect = NBDConnect,
    .openDisk = NBDOpen,
    .read = NBDRead,
    .write = NBDWrite,
    .close = NBDCloseOrWait,
    .disconnect = NBDDisconnect,
    .ddbGet = NBDDDBGet,
    .ddbSet = NBDDDBSet,
    .ddbEnum = NBDDDBEnum,
    .sync = NBDSync,
    .isAsync = NBDIsAsync,
    .wait = NBDCloseOrWait,
};
