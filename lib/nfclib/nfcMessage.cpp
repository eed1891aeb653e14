/* NFC control messages, result codes and the NFC library's log. */
#include "nfclib/nfcMessage.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "kestor/kestorError.h"
#include "log/log.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kLogLineSize = 1024;

struct NfcErrInfo {
  const char *name;
  const char *text;
};

/* Indexed by code; the text of NFC_KESTOR_ERROR comes from the disk library. */
const NfcErrInfo kNfcErrTable[NFC_ERR_COUNT] = {
    {"NFC_SUCCESS", "The operation completed successfully"},
    {"NFC_HANDSHAKE_FAILED", "The handshake failed"},
    {"NFC_INVALID_REQUEST", "The request is not valid"},
    {"NFC_NETWORK_ERROR", "The operation experienced a network error"},
    {"NFC_FILE_ERROR", "A file error was encountered"},
    {"NFC_NO_MEMORY", "No more memory is available"},
    {"NFC_NOT_CONNECTED", "The session is not connected to a server"},
    {"NFC_CANCELLED", "The operation was cancelled"},
    {"NFC_SESSION_ERROR", "The session encountered an error"},
    {"NFC_TIMEOUT", "The session experienced a timeout"},
    {"NFC_KESTOR_ERROR", nullptr},
    {"NFC_NO_PERMISSION", "The session does not have the required permissions"},
    {"NFC_TOOMANY_FILES", "Too many file pairs specified"},
    {"NFC_FILE_LOCKED", "The file is locked or in use"},
    {"NFC_NO_DISKSPACE", "There is no disk space available"},
    {"NFC_WOULD_OVERWRITE", "Request would overwrite an existing file"},
    {"NFC_FILE_MISSING", "No file exists for given path"},
    {"NFC_NOT_VDISK", "The path specified is not a virtual disk"},
    {"NFC_PATH_EXISTS", "The path specified already exists"},
    {"NFC_INVALID_ARGUMENT", "The request has invalid arguments"},
    {"NFC_NOT_SUPPORTED", "The request is not supported"},
    {"NFC_COMPRESSION_ERROR", "The compression of data encountered an error"},
    {"NFC_MUTEX_ERROR", "The session mutex failed to initialize"},
    {"NFC_ASYNC", "The request will complete asynchronously"},
    {"NFC_THREAD_ERROR", ""},
    {"NFC_COND_ERROR", ""},
    {"NFC_CHECKSUM_ERROR", "Error occurred while checksumming data"},
    {"NFC_OBJDESC_ERROR", "An object descriptor error was encountered"},
    {"NFC_SOCKET_ERROR", "An error occurred while setting socket options"},
    {"NFC_OBJECT_ERROR", "An object error was encountered"},
    {"NFC_DDB_ERROR", "An error occured while performing a disk database operation"},
    {"NFC_FILE_INFO_ERROR", "An error occured retrieving file info"},
    {"NFC_SYNC_ERROR", "An error occured during a sync operation"},
};

std::atomic<int32_t> nfcLogLevel{0};

enum class LogTarget { Info, Warning };

void NfcLogV(int32_t minLevel, const char *prefix, LogTarget target, const char *format,
             va_list args) {
  if (nfcLogLevel.load(std::memory_order_relaxed) < minLevel) {
    return;
  }
  char line[kLogLineSize];
  size_t prefixLength = strlen(prefix);
  memcpy(line, prefix, prefixLength + 1);
  // Longer text is cut, as the line buffer is fixed.
  Str_FormatV(line + prefixLength, sizeof line - prefixLength, format, args);
  if (target == LogTarget::Info) {
    LogInfo("%s", line);
  } else {
    LogWarning("%s", line);
  }
}

void PutLittleEndian(NfcMessage *message, size_t offset, uint64_t value, size_t width) {
  Nfc_PutLE(message->bytes, NFC_MESSAGE_SIZE, offset, value, width);
}

uint64_t GetLittleEndian(const NfcMessage *message, size_t offset, size_t width) {
  return Nfc_GetLE(message->bytes, NFC_MESSAGE_SIZE, offset, width);
}

/* done * 100 / total without overflow for any 64-bit counts; done beyond total is kept as is. */
int32_t Percentage(uint64_t done, uint64_t total) {
  unsigned __int128 percent = static_cast<unsigned __int128>(done) * 100 / total;
  return percent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(percent);
}

bool CallProgress(const NfcProgressCallback *callback, uint64_t done, uint64_t total) {
  return callback->function(callback->argument, Percentage(done, total));
}

}  // namespace

void Nfc_PutLE(uint8_t *bytes, size_t size, size_t offset, uint64_t value, size_t width) {
  VERIFY(offset <= size && width <= size - offset);
  for (size_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t Nfc_GetLE(const uint8_t *bytes, size_t size, size_t offset, size_t width) {
  VERIFY(offset <= size && width <= size - offset);
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

void NfcMessage_Init(NfcMessage *message, uint32_t type) {
  memset(message->bytes, 0, sizeof message->bytes);
  NfcMessage_SetU32(message, NFC_MSG_TYPE_OFFSET, type);
}

void NfcMessage_SetU8(NfcMessage *message, size_t offset, uint8_t value) {
  PutLittleEndian(message, offset, value, 1);
}

void NfcMessage_SetU16(NfcMessage *message, size_t offset, uint16_t value) {
  PutLittleEndian(message, offset, value, 2);
}

void NfcMessage_SetU32(NfcMessage *message, size_t offset, uint32_t value) {
  PutLittleEndian(message, offset, value, 4);
}

void NfcMessage_SetU64(NfcMessage *message, size_t offset, uint64_t value) {
  PutLittleEndian(message, offset, value, 8);
}

uint8_t NfcMessage_GetU8(const NfcMessage *message, size_t offset) {
  return static_cast<uint8_t>(GetLittleEndian(message, offset, 1));
}

uint16_t NfcMessage_GetU16(const NfcMessage *message, size_t offset) {
  return static_cast<uint16_t>(GetLittleEndian(message, offset, 2));
}

uint32_t NfcMessage_GetU32(const NfcMessage *message, size_t offset) {
  return static_cast<uint32_t>(GetLittleEndian(message, offset, 4));
}

uint64_t NfcMessage_GetU64(const NfcMessage *message, size_t offset) {
  return GetLittleEndian(message, offset, 8);
}

uint32_t NfcMessage_Type(const NfcMessage *message) {
  return NfcMessage_GetU32(message, NFC_MSG_TYPE_OFFSET);
}

const char *NfcErr_Name(uint32_t code) {
  return code < NFC_ERR_COUNT ? kNfcErrTable[code].name : "UNKNOWN";
}

const char *NfcErr_Text(uint32_t code, uint32_t nested) {
  if (code >= NFC_ERR_COUNT) {
    return "UNKNOWN";
  }
  if (code == NFC_KESTOR_ERROR) {
    return Nfc_Kestor_GetErrorText(nested);
  }
  return kNfcErrTable[code].text;
}

const char *Nfc_Kestor_GetErrorText(uint32_t kestorError) {
  return Kestor_ErrorText(kestorError);
}

uint64_t Nfc_ExtractEmbeddedError(uint64_t detail) {
  switch (detail & 0xFF) {
    case NFC_KESTOR_ERROR:
    case NFC_FILE_ERROR:
      return (detail >> 8) & 0xFFFFFFFFu;
    case NFC_OBJECT_ERROR:
      return ((detail >> 8) & 0xFF) | (detail & ~static_cast<uint64_t>(0xFFFF));
    default:
      return detail & 0xFF;
  }
}

int32_t NfcSetLogLevel(int32_t level) {
  return nfcLogLevel.exchange(level);
}

void NfcLog_Debug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  NfcLogV(4, "[NFC DEBUG] ", LogTarget::Info, format, args);
  va_end(args);
}

void NfcLog_Info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  NfcLogV(3, "[NFC INFO] ", LogTarget::Info, format, args);
  va_end(args);
}

void NfcLog_Error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  NfcLogV(1, "[NFC ERROR] ", LogTarget::Warning, format, args);
  va_end(args);
}

bool NfcObjProgressCbWrapper(const NfcObjProgressState *state) {
  if (state->callback == nullptr || state->callback->function == nullptr) {
    return true;
  }
  if (state->total == 0) {
    NfcLog_Error("%s: Total bytes is 0!", __func__);
    return false;
  }
  return CallProgress(state->callback, state->done, state->total);
}

bool NfcProgressCbWrapper(const NfcProgressCallback *callback, uint64_t done, uint64_t total) {
  if (callback == nullptr || callback->function == nullptr) {
    return true;
  }
  if (total == 0) {
    NfcLog_Debug("%s: max is 0!", __func__);
    return false;
  }
  return CallProgress(callback, done, total);
}
