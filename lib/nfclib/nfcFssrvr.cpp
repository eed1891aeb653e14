/* The synchronous file-server operations of the NFC client. */
#include "nfclib/nfcFssrvr.h"

#include <cstdlib>
#include <cstring>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcSession.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

/* A buffer of the NFC memory budget, freed and given back on every way out. */
class IoBuffer {
 public:
  IoBuffer() = default;
  IoBuffer(const IoBuffer &) = delete;
  IoBuffer &operator=(const IoBuffer &) = delete;
  ~IoBuffer() {
    if (data_ != nullptr) {
      free(data_);
      NfcUnreserveMem(size_);
    }
  }

  bool Allocate(uint32_t size) {
    data_ = static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  uint8_t *Data() const { return data_; }

 private:
  uint8_t *data_ = nullptr;
  uint32_t size_ = 0;
};

/* Detail out-parameters are optional inside this file; callers of the interface pass them. */
uint32_t *DetailOrScratch(uint32_t *detail, uint32_t *scratch) {
  uint32_t *target = detail != nullptr ? detail : scratch;
  *target = 0;
  return target;
}

bool IsCodecType(uint32_t type) {
  return type == NFC_COMPRESSION_ZLIB || type == NFC_COMPRESSION_FASTLZ ||
         type == NFC_COMPRESSION_SKIPZ;
}

/* Sends bulk bytes; a length of 0 sends nothing. */
NfcErr SendBytes(NfcSession *session, const void *data, size_t length) {
  return length == 0 ? NFC_SUCCESS : NfcNet_Send(session, data, length);
}

NfcErr RecvBytes(NfcSession *session, void *buffer, size_t length) {
  return length == 0 ? NFC_SUCCESS : NfcNet_Recv(session, buffer, length);
}

/* Sends a request message; a failure is logged with `failText` for `caller`. */
NfcErr SendRequest(NfcSession *session, const NfcMessage *message, const char *failText,
                   const char *caller) {
  NfcErr err = NfcSendMessage(session, message);
  if (err != NFC_SUCCESS) {
    NfcLog_Error(failText, caller);
  }
  return err;
}

/*
 * Receives the reply of a file operation: NFC_SUCCESS only for the expected type; an error reply
 * is read and mapped, any other type is a session error.
 */
NfcErr GetReply(NfcSession *session, NfcMessage *reply, uint32_t expectedType, const char *failText,
                const char *caller, uint32_t *detail) {
  NfcErr err = NfcGetMessage(session, reply);
  if (err != NFC_SUCCESS) {
    NfcLog_Error(failText, caller);
    return err;
  }
  uint32_t type = NfcMessage_Type(reply);
  if (type == NFC_MSG_ERROR) {
    return NfcFssrvrProcessErrorMsg(session, reply, detail);
  }
  if (type != expectedType) {
    NfcLog_Error("%s: received unexpected message %d from server\n", caller, type);
    return NFC_SESSION_ERROR;
  }
  return NFC_SUCCESS;
}

/*
 * One I/O request (types 23 and 46): the message, a write's data, and the reply of the request's
 * own type.
 */
NfcErr ExchangeIo(NfcSession *session, const NfcMessage *message, bool write, const void *data,
                  uint32_t length, const char *caller, uint32_t *detail) {
  NfcErr err = SendRequest(session, message, "%s: failed to send io message\n", caller);
  if (err != NFC_SUCCESS) {
    return err;
  }
  if (write) {
    err = SendBytes(session, data, length);
    if (err != NFC_SUCCESS) {
      NfcLog_Error("%s: failed to send write data\n", caller);
      return err;
    }
  }
  NfcMessage reply;
  return GetReply(session, &reply, NfcMessage_Type(message), "%s: failed to receive io reply\n",
                  caller, detail);
}

/* The reply of a disk-database request, of the request's own type. */
NfcErr GetDDBReply(NfcSession *session, uint32_t type, NfcMessage *reply, uint32_t *detail,
                   const char *caller) {
  NfcErr err = NfcGetMessage(session, reply);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive reply for message type %d, error = %s\n", caller, type,
                 NfcErr_Text(err, 0));
    return err;
  }
  uint32_t replyType = NfcMessage_Type(reply);
  if (replyType == NFC_MSG_ERROR) {
    return NfcFssrvrProcessErrorMsg(session, reply, detail);
  }
  if (replyType != type) {
    NfcLog_Error("%s: received unexpected message %d from server, was expecting %d\n", caller,
                 replyType, type);
    return NFC_SESSION_ERROR;
  }
  return NFC_SUCCESS;
}

/* A disk-database request and its reply. */
NfcErr DDBRequest(NfcSession *session, uint32_t type, const char *key, const char *value,
                  NfcMessage *reply, uint32_t *detail, const char *caller) {
  NfcErr err = NfcFssrvrSendDDBMessage(session, type, key, value);
  return err != NFC_SUCCESS ? err : GetDDBReply(session, type, reply, detail, caller);
}

/*
 * Receives a disk-database reply's bytes (length > 0, at most `cap`), which must end in a NUL,
 * into a new buffer (free()).
 */
NfcErr RecvDDBBuffer(NfcSession *session, uint32_t length, uint32_t cap, char **out,
                     const char *caller) {
  *out = nullptr;
  if (length > cap) {
    NfcLog_Error("%s: reply length %u exceeds the limit %u\n", caller, length, cap);
    return NFC_SESSION_ERROR;
  }
  char *buffer = static_cast<char *>(malloc(length));
  if (buffer == nullptr) {
    NfcLog_Error("%s: Out of memory\n", caller);
    return NFC_NO_MEMORY;
  }
  NfcErr err = NfcNet_Recv(session, buffer, length);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive reply buffer, error = %d\n", caller, err);
    free(buffer);
    return err;
  }
  if (buffer[length - 1] != '\0') {
    NfcLog_Error("%s: reply message improperly terminated\n", caller);
    free(buffer);
    return NFC_SESSION_ERROR;
  }
  *out = buffer;
  return NFC_SUCCESS;
}

/*
 * The read side of an extended I/O after its reply: the read header, then the data into the
 * caller's buffer, decompressed when the caller asked for compression and the data came so.
 */
NfcErr ReceiveReadData(NfcSession *session, bool precompressed, bool compress, uint32_t length,
                       uint8_t *buffer, uint8_t *netBuffer, NfcCompressionInfo *info) {
  const char *caller = "NfcFssrvr_IOEx";
  NfcMessage header{};  // only its first bytes: the read header is shorter than a message
  NfcErr err = NfcNet_Recv(session, header.bytes, NFC_IO_EX_READ_HEADER_SIZE);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive read header\n", caller);
    return err;
  }
  uint32_t type = NfcMessage_GetU32(&header, NFC_IO_EX_READ_HEADER_COMPRESSION_OFFSET);
  uint32_t dataLength = NfcMessage_GetU32(&header, NFC_IO_EX_READ_HEADER_LENGTH_OFFSET);
  if (dataLength > length) {
    NfcLog_Error("%s: header length %u exceeds netBufferLen %u\n", caller, dataLength, length);
    return NFC_INVALID_ARGUMENT;
  }
  bool decompress = compress && type != NFC_COMPRESSION_NONE;
  if (!precompressed && !decompress) {
    // The caller takes its buffer as `length` plain bytes: anything else would pass for them.
    if (type != NFC_COMPRESSION_NONE) {
      NfcLog_Error("%s: unrequested compression type %u in read header\n", caller, type);
      return NFC_COMPRESSION_ERROR;
    }
    if (dataLength != length) {
      NfcLog_Error("%s: header length %u differs from request length %u\n", caller, dataLength,
                   length);
      return NFC_SESSION_ERROR;
    }
  }
  err = RecvBytes(session, decompress ? netBuffer : buffer, dataLength);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive read data\n", caller);
    return err;
  }
  if (decompress) {
    uint32_t produced = 0;
    if (!NfcFssrvrDecompress(type, netBuffer, dataLength, buffer, length, &produced) ||
        produced != length) {
      NfcLog_Error("%s: failed to uncompress read buffer.\n", caller);
      return NFC_COMPRESSION_ERROR;
    }
    return NFC_SUCCESS;
  }
  if (info != nullptr) {
    info->typeOrUncompressedLength = type;
    info->dataLength = dataLength;
  }
  return NFC_SUCCESS;
}

}  // namespace

NfcErr NfcFssrvrClientOpen(NfcSession *session, const char *name, uint32_t kind,
                           const uint32_t *openArgs, NfcDiskGeometry *geometry, uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  if (kind != NFC_OPEN_KIND_DISK && kind != NFC_OPEN_KIND_FILE) {
    NOT_REACHED();
  }
  if (name == nullptr || openArgs == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  size_t nameSize = strlen(name) + 1;
  if (nameSize > UINT32_MAX) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_OPEN);
  NfcMessage_SetU32(&message, NFC_OPEN_NAME_LENGTH_OFFSET, static_cast<uint32_t>(nameSize));
  NfcMessage_SetU32(&message, NFC_OPEN_FLAGS_OFFSET, openArgs[0]);
  if (kind == NFC_OPEN_KIND_DISK) {
    NfcLog_Debug("%s: opening disk %s, flags=%d\n", __func__, name, openArgs[0]);
  } else {
    NfcMessage_SetU32(&message, NFC_OPEN_ACTION_OFFSET, openArgs[1]);
    NfcMessage_SetU8(&message, NFC_OPEN_IS_FILE_OFFSET, 1);
    NfcLog_Debug("%s: opening file %s, access=%d, action=%d\n", __func__, name, openArgs[0],
                 openArgs[1]);
  }
  NfcMessage_SetU32(&message, NFC_OPEN_PARAM1_OFFSET, Nfc_GetParams().openWord1);
  NfcMessage_SetU32(&message, NFC_OPEN_PARAM2_OFFSET, Nfc_GetParams().openWord2);

  NfcErr err = SendRequest(session, &message, "%s: failed to send open message\n", __func__);
  if (err != NFC_SUCCESS) {
    return err;
  }
  err = NfcNet_Send(session, name, nameSize);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to send fileName\n", __func__);
    return err;
  }
  NfcMessage reply;
  err = GetReply(session, &reply, NFC_MSG_OPEN_REPLY, "%s: failed to receive open reply\n",
                 __func__, detail);
  if (err != NFC_SUCCESS) {
    return err;
  }
  NfcDiskGeometry result;
  result.capacity = NfcMessage_GetU64(&reply, NFC_OPEN_REPLY_CAPACITY_OFFSET);
  result.sectorSize = NfcMessage_GetU32(&reply, NFC_OPEN_REPLY_SECTOR_SIZE_OFFSET);
  result.cylinders = NfcMessage_GetU32(&reply, NFC_OPEN_REPLY_CYLINDERS_OFFSET);
  result.heads = NfcMessage_GetU32(&reply, NFC_OPEN_REPLY_HEADS_OFFSET);
  result.sectorsPerTrack = NfcMessage_GetU32(&reply, NFC_OPEN_REPLY_SECTORS_OFFSET);
  NfcLog_Debug("%s: Geometry: len =  %I64d, cly = %d, head = %d, sectors = %d\n", __func__,
               static_cast<int64_t>(result.capacity), result.cylinders, result.heads,
               result.sectorsPerTrack);
  if (geometry != nullptr) {
    *geometry = result;
  }
  session->openKind = kind;
  return NFC_SUCCESS;
}

NfcErr NfcFssrvr_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                          NfcDiskGeometry *geometry, uint32_t *detail) {
  return NfcFssrvrClientOpen(session, path, NFC_OPEN_KIND_DISK, &flags, geometry, detail);
}

NfcErr NfcFssrvr_IO(NfcSession *session, bool write, uint64_t offset, uint32_t length, void *buffer,
                    uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  if (buffer == nullptr && length > 0) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_IO);
  NfcMessage_SetU8(&message, NFC_IO_IS_WRITE_OFFSET, write ? 1 : 0);
  NfcMessage_SetU64(&message, NFC_IO_OFFSET_OFFSET, offset);
  NfcMessage_SetU32(&message, NFC_IO_LENGTH_OFFSET, length);
  NfcLog_Debug("NfcFssrvrIO: write = %d, offset = %I64d, length = %d, type = %d\n", write ? 1 : 0,
               static_cast<int64_t>(offset), length, session->openKind);
  NfcLog_Debug("%s: write = %d, offset = %I64d, length = %d\n", __func__, write ? 1 : 0,
               static_cast<int64_t>(offset), length);

  NfcErr err = ExchangeIo(session, &message, write, buffer, length, __func__, detail);
  if (err != NFC_SUCCESS || write) {
    return err;
  }
  err = RecvBytes(session, buffer, length);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive read data\n", __func__);
  }
  return err;
}

NfcErr NfcFssrvr_ClientIO(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                          void *buffer, uint32_t *detail) {
  return NfcFssrvr_IO(session, write, offset, length, buffer, detail);
}

NfcErr NfcFssrvr_IOEx(NfcSession *session, bool write, uint16_t flags, uint32_t compressionType,
                      uint64_t offset, uint32_t length, void *buffer, NfcCompressionInfo *info,
                      uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  NfcLog_Debug(
      "%s: write = %d, compType = %u, offset = %I64d, length = %u flags = 0x%x type = %d\n",
      __func__, write ? 1 : 0, compressionType, static_cast<int64_t>(offset), length, flags,
      session->openKind);
  bool precompressed = (flags & NFC_IO_EX_FLAG_PRECOMPRESSED) != 0;
  bool compress = compressionType != NFC_COMPRESSION_NONE && !precompressed;
  if ((buffer == nullptr && length > 0) || (precompressed && write && info == nullptr)) {
    return NFC_INVALID_ARGUMENT;
  }
  uint8_t *data = static_cast<uint8_t *>(buffer);
  IoBuffer netBuffer;
  uint32_t wireType = compressionType;
  uint32_t dataLength = length;
  uint32_t uncompressedLength = length;

  if (write && compress) {
    if (!IsCodecType(compressionType)) {
      uint32_t unused;
      NfcFssrvrCompress(compressionType, data, length, nullptr, 0, &unused);  // logs the type
      NfcLog_Error("%s: failed to compress write buffer.\n", __func__);
      return NFC_COMPRESSION_ERROR;
    }
    bool overflow = false;
    uint32_t maxSize = NfcFssrvrCompressOutputMaxSize(compressionType, length, &overflow);
    if (overflow) {
      return NFC_INVALID_ARGUMENT;
    }
    uint32_t packed = 0;
    if (length > 0) {
      if (!netBuffer.Allocate(maxSize)) {
        NfcLog_Error("%s: failed to alloc compression buffer\n", __func__);
        return NFC_NO_MEMORY;
      }
      // Past the checks above a codec fails only when its output does not fit the bound (or zlib
      // cannot start): the data then goes as it is, which the server always takes.
      if (!NfcFssrvrCompress(compressionType, data, length, netBuffer.Data(), maxSize, &packed)) {
        packed = length;
      }
    }
    if (length > 0 && packed < length) {
      data = netBuffer.Data();
      dataLength = packed;
    } else {
      wireType = NFC_COMPRESSION_NONE;
    }
  } else if (write && precompressed) {
    uncompressedLength = info->typeOrUncompressedLength;
  } else if (!write && compress && length > 0) {
    if (!netBuffer.Allocate(length)) {
      NfcLog_Error("%s: failed to alloc buffer for uncompression\n", __func__);
      return NFC_NO_MEMORY;
    }
  }

  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_IO_EX);
  NfcMessage_SetU8(&message, NFC_IO_EX_IS_WRITE_OFFSET, write ? 1 : 0);
  NfcMessage_SetU16(&message, NFC_IO_EX_FLAGS_OFFSET, flags);
  NfcMessage_SetU32(&message, NFC_IO_EX_COMPRESSION_OFFSET, wireType);
  NfcMessage_SetU64(&message, NFC_IO_EX_OFFSET_OFFSET, offset);
  NfcMessage_SetU32(&message, NFC_IO_EX_DATA_LENGTH_OFFSET, dataLength);
  if (write) {
    NfcMessage_SetU32(&message, NFC_IO_EX_UNCOMPRESSED_LENGTH_OFFSET, uncompressedLength);
  }
  NfcErr err = ExchangeIo(session, &message, write, data, dataLength, __func__, detail);
  if (err != NFC_SUCCESS || write) {
    return err;
  }
  return ReceiveReadData(session, precompressed, compress, length, data, netBuffer.Data(), info);
}

NfcErr NfcFssrvr_Close(NfcSession *session, uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  NfcLog_Debug("%s: Closing file.\n", __func__);
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_CLOSE);
  NfcErr err = SendRequest(session, &message, "%s: failed to send close message\n", __func__);
  if (err != NFC_SUCCESS) {
    return err;
  }
  NfcMessage reply;
  return GetReply(session, &reply, NFC_MSG_CLOSE, "%s: failed to receive reply to close message\n",
                  __func__, detail);
}

NfcErr NfcFssrvr_DDBEnum(NfcSession *session, NfcDDBList *keyList) {
  keyList->keys = nullptr;
  keyList->count = 0;
  NfcMessage reply;
  uint32_t detail = 0;
  NfcErr err =
      DDBRequest(session, NFC_MSG_DDB_LIST_KEYS, nullptr, nullptr, &reply, &detail, __func__);
  if (err != NFC_SUCCESS) {
    return err;
  }
  uint32_t length = NfcMessage_GetU32(&reply, NFC_DDB_LENGTH_OFFSET);
  if (length == 0) {
    NfcLog_Debug("%s: received an empty list from DDBEnum\n", __func__);
    return NFC_SUCCESS;
  }
  char *list;
  err = RecvDDBBuffer(session, length, NFC_MAX_DDB_LIST_LENGTH, &list, __func__);
  if (err != NFC_SUCCESS) {
    return err;
  }
  err = NfcSplitDDBKeys(list, length, keyList, __func__);
  free(list);
  return err;
}

NfcErr NfcSplitDDBKeys(const char *list, uint32_t length, NfcDDBList *keyList, const char *caller) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < length; i++) {
    count += list[i] == '\0' ? 1 : 0;
  }
  if (count > NFC_MAX_DDB_KEYS) {
    NfcLog_Error("%s: Unexpectedly large DDB key size (%u).\n", caller, count);
    return NFC_SESSION_ERROR;
  }
  char **keys = static_cast<char **>(calloc(count, sizeof(char *)));
  if (keys == nullptr) {
    NfcLog_Error("%s: Out of memory\n", caller);
    return NFC_NO_MEMORY;
  }
  NfcDDBList copies{keys, 0};
  for (const char *key = list; copies.count < static_cast<int32_t>(count); key += strlen(key) + 1) {
    size_t size = strlen(key) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
      NfcLog_Error("%s: Out of memory\n", caller);
      for (int32_t i = 0; i < copies.count; i++) {
        free(keys[i]);
      }
      free(keys);
      return NFC_NO_MEMORY;
    }
    memcpy(copy, key, size);
    keys[copies.count++] = copy;
  }
  *keyList = copies;
  return NFC_SUCCESS;
}

void NfcFssrvr_FreeDDBList(NfcDDBList *keyList) {
  if (keyList->count == 0) {
    return;
  }
  for (int32_t i = 0; i < keyList->count; i++) {
    free(keyList->keys[i]);
  }
  free(keyList->keys);
  keyList->keys = nullptr;
  keyList->count = 0;
}

NfcErr NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value, uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  *value = nullptr;
  NfcMessage reply;
  NfcErr err = DDBRequest(session, NFC_MSG_DDB_GET, key, nullptr, &reply, detail, __func__);
  if (err != NFC_SUCCESS) {
    return err;
  }
  uint32_t length = NfcMessage_GetU32(&reply, NFC_DDB_LENGTH_OFFSET);
  if (length == 0) {
    NfcLog_Debug("%s: %s ddb entry was not found\n", __func__, key);
    return NFC_SUCCESS;
  }
  return RecvDDBBuffer(session, length, NFC_MAX_DDB_VALUE_LENGTH, value, __func__);
}

NfcErr NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value, uint32_t *detail) {
  uint32_t scratch;
  detail = DetailOrScratch(detail, &scratch);
  NfcMessage reply;
  return DDBRequest(session, NFC_MSG_DDB_SET, key, value, &reply, detail, __func__);
}

NfcErr NfcFssrvrSendDDBMessage(NfcSession *session, uint32_t type, const char *key,
                               const char *value) {
  size_t keySize = 0;
  size_t valueSize = 0;
  switch (type) {
    case NFC_MSG_DDB_LIST_KEYS:
      break;
    case NFC_MSG_DDB_SET:
      if (value == nullptr) {
        return NFC_INVALID_ARGUMENT;
      }
      valueSize = strlen(value) + 1;
      [[fallthrough]];
    case NFC_MSG_DDB_GET:
    case NFC_MSG_DDB_KEY_REQUEST:
      if (key == nullptr) {
        return NFC_INVALID_ARGUMENT;
      }
      keySize = strlen(key) + 1;
      break;
    default:
      NOT_REACHED();
  }
  size_t payloadSize = keySize + valueSize;
  if (payloadSize > UINT32_MAX) {
    return NFC_INVALID_ARGUMENT;
  }
  // The payload is built before anything is sent, so that no failure leaves half a request.
  char *payload = nullptr;
  if (payloadSize > 0) {
    payload = static_cast<char *>(malloc(payloadSize));
    if (payload == nullptr) {
      NfcLog_Error("%s: Out of memory\n", __func__);
      return NFC_NO_MEMORY;
    }
    memcpy(payload, key, keySize);
    if (valueSize > 0) {
      memcpy(payload + keySize, value, valueSize);
    }
  }
  NfcMessage message;
  NfcMessage_Init(&message, type);
  NfcMessage_SetU32(&message, NFC_DDB_LENGTH_OFFSET, static_cast<uint32_t>(payloadSize));
  NfcErr err = NfcSendMessage(session, &message);
  if (err != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to send request of type %d, error = %s\n", __func__, type,
                 NfcErr_Text(err, 0));
  } else {
    err = SendBytes(session, payload, payloadSize);
    if (err != NFC_SUCCESS) {
      NfcLog_Error("%s: failed to send key for message type %d, error = %s\n", __func__, type,
                   NfcErr_Text(err, 0));
    }
  }
  free(payload);
  return err;
}

NfcErr NfcFssrvrProcessErrorMsg(NfcSession *session, const NfcMessage *error, uint32_t *detail) {
  uint32_t scratch;
  if (detail == nullptr) {
    detail = &scratch;
  }
  uint32_t kind = NfcMessage_GetU32(error, NFC_ERROR_KIND_OFFSET);
  uint32_t code = NfcMessage_GetU32(error, NFC_ERROR_CODE_OFFSET);
  uint32_t textLength = NfcMessage_GetU32(error, NFC_ERROR_TEXT_LENGTH_OFFSET);
  if (textLength > NFC_MAX_ERROR_TEXT_LENGTH) {
    NfcLog_Error("%s: error message length %u exceeds the limit %u\n", __func__, textLength,
                 NFC_MAX_ERROR_TEXT_LENGTH);
    return NFC_SESSION_ERROR;
  }
  char *text = nullptr;
  if (NfcRecvAllocString(session, textLength, &text, "error message", __func__) != NFC_SUCCESS) {
    text = nullptr;
  }
  const char *shown = text != nullptr ? text : "";
  NfcErr result;
  switch (kind) {
    case NFC_ERROR_KIND_NFC:
      NfcLog_Error("%s: received NFC error %d from server: %s\n", __func__, code, shown);
      // An error reply never means success: that would let the caller read on past it.
      result = code != NFC_SUCCESS ? static_cast<NfcErr>(code) : NFC_SESSION_ERROR;
      break;
    case NFC_ERROR_KIND_KESTOR:
      *detail = code;
      NfcLog_Error("%s: received kestor error %d from server: %s\n", __func__, code, shown);
      result = NFC_KESTOR_ERROR;
      break;
    case NFC_ERROR_KIND_FILE:
      *detail = code;
      NfcLog_Error("Received fileIO error %d from server: %s\n", code, shown);
      result = NFC_FILE_ERROR;
      break;
    default:
      NfcLog_Error("%s: received error of unknown kind %u (code %d) from server: %s\n", __func__,
                   kind, code, shown);
      result = NFC_SESSION_ERROR;
      break;
  }
  free(text);
  return result;
}
