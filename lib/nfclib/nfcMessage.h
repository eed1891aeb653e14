/*
 * The NFC control message, the NFC result codes and the NFC library's own log.
 *
 * A control message is exactly NFC_MESSAGE_SIZE bytes, little-endian, with the message type in
 * its first four bytes. It is always built by NfcMessage_Init, so every byte a type does not use
 * is zero on the wire. Bulk data (names, keys, file data, error texts) never lives inside the
 * message; it follows it raw on the stream, with its length in a field.
 *
 * The NFC log level is one process-wide value (atomic, no lock). At the initial level 0 the
 * library logs nothing at all, errors included.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NFC_MESSAGE_SIZE = 264;

struct NfcMessage {
  uint8_t bytes[NFC_MESSAGE_SIZE];
};
static_assert(sizeof(NfcMessage) == NFC_MESSAGE_SIZE);

/* Message types. */
enum NfcMessageType : uint32_t {
  NFC_MSG_HANDSHAKE = 0,
  NFC_MSG_SESSION_END = 4,
  NFC_MSG_PING = 8,
  NFC_MSG_ERROR = 20,
  NFC_MSG_OPEN = 21,
  NFC_MSG_OPEN_REPLY = 22,
  NFC_MSG_IO = 23,
  NFC_MSG_CLOSE = 24,
  NFC_MSG_DDB_LIST_KEYS = 28,
  NFC_MSG_DDB_GET = 29,
  NFC_MSG_DDB_SET = 30,
  NFC_MSG_CAPABILITY = 33,
  NFC_MSG_DDB_KEY_REQUEST = 42,
  NFC_MSG_CREDENTIALS = 43,
  NFC_MSG_IO_EX = 46,
  NFC_MSG_VERSION = 51,
  NFC_MSG_OPEN_ASYNC = 52,
};

/* Field offsets from the start of the message, per type. */
constexpr size_t NFC_MSG_TYPE_OFFSET = 0;

constexpr size_t NFC_HANDSHAKE_GREETING_OFFSET = 4;
constexpr size_t NFC_HANDSHAKE_GREETING_SIZE = 128;

constexpr size_t NFC_SESSION_END_RESULT_OFFSET = 4;

constexpr size_t NFC_ERROR_KIND_OFFSET = 4;
constexpr size_t NFC_ERROR_CODE_OFFSET = 8;
constexpr size_t NFC_ERROR_TEXT_LENGTH_OFFSET = 12;
/* Error kinds of an error message. */
constexpr uint32_t NFC_ERROR_KIND_KESTOR = 0;
constexpr uint32_t NFC_ERROR_KIND_NFC = 1;
constexpr uint32_t NFC_ERROR_KIND_FILE = 2;

constexpr size_t NFC_OPEN_NAME_LENGTH_OFFSET = 4;
constexpr size_t NFC_OPEN_FLAGS_OFFSET = 8;
constexpr size_t NFC_OPEN_ACTION_OFFSET = 12;
constexpr size_t NFC_OPEN_IS_FILE_OFFSET = 16;
constexpr size_t NFC_OPEN_PARAM1_OFFSET = 20;
constexpr size_t NFC_OPEN_PARAM2_OFFSET = 24;

constexpr size_t NFC_OPEN_REPLY_CAPACITY_OFFSET = 4;
constexpr size_t NFC_OPEN_REPLY_SECTOR_SIZE_OFFSET = 12;
constexpr size_t NFC_OPEN_REPLY_CYLINDERS_OFFSET = 16;
constexpr size_t NFC_OPEN_REPLY_HEADS_OFFSET = 20;
constexpr size_t NFC_OPEN_REPLY_SECTORS_OFFSET = 24;

constexpr size_t NFC_IO_IS_WRITE_OFFSET = 4;
constexpr size_t NFC_IO_OFFSET_OFFSET = 8;
constexpr size_t NFC_IO_LENGTH_OFFSET = 16;

/* Types 28, 29, 30 and 42: the one length field (of the keys, key, value or key and value). */
constexpr size_t NFC_DDB_LENGTH_OFFSET = 4;

constexpr size_t NFC_CAPABILITY_VERSION_MSG_OFFSET = 16;

constexpr size_t NFC_CREDENTIALS_TOKEN_OFFSET = 4;
constexpr size_t NFC_CREDENTIALS_TOKEN_SIZE = 32;

constexpr size_t NFC_IO_EX_IS_WRITE_OFFSET = 4;
constexpr size_t NFC_IO_EX_FLAGS_OFFSET = 6;
constexpr size_t NFC_IO_EX_COMPRESSION_OFFSET = 8;
constexpr size_t NFC_IO_EX_OFFSET_OFFSET = 12;
constexpr size_t NFC_IO_EX_DATA_LENGTH_OFFSET = 20;
constexpr size_t NFC_IO_EX_UNCOMPRESSED_LENGTH_OFFSET = 24;
/* Flag bit 0 of an extended I/O request: the caller compressed the data already. */
constexpr uint16_t NFC_IO_EX_FLAG_PRECOMPRESSED = 0x1;
/* The header that precedes the data of an extended read's reply. */
constexpr size_t NFC_IO_EX_READ_HEADER_SIZE = 24;
constexpr size_t NFC_IO_EX_READ_HEADER_COMPRESSION_OFFSET = 4;
constexpr size_t NFC_IO_EX_READ_HEADER_LENGTH_OFFSET = 16;

constexpr size_t NFC_VERSION_VALUE_OFFSET = 4;
constexpr uint32_t NFC_CLIENT_VERSION = 1;

/* Little-endian fields of a buffer of `size` bytes; an access past its end stops the process. */
void Nfc_PutLE(uint8_t *bytes, size_t size, size_t offset, uint64_t value, size_t width);
uint64_t Nfc_GetLE(const uint8_t *bytes, size_t size, size_t offset, size_t width);

/* Zeroes the whole message and stores the type. */
void NfcMessage_Init(NfcMessage *message, uint32_t type);

/* Little-endian field access; an access that would pass the message's end stops the process. */
void NfcMessage_SetU8(NfcMessage *message, size_t offset, uint8_t value);
void NfcMessage_SetU16(NfcMessage *message, size_t offset, uint16_t value);
void NfcMessage_SetU32(NfcMessage *message, size_t offset, uint32_t value);
void NfcMessage_SetU64(NfcMessage *message, size_t offset, uint64_t value);
uint8_t NfcMessage_GetU8(const NfcMessage *message, size_t offset);
uint16_t NfcMessage_GetU16(const NfcMessage *message, size_t offset);
uint32_t NfcMessage_GetU32(const NfcMessage *message, size_t offset);
uint64_t NfcMessage_GetU64(const NfcMessage *message, size_t offset);
uint32_t NfcMessage_Type(const NfcMessage *message);

/* NFC result codes. */
enum NfcErr : uint32_t {
  NFC_SUCCESS = 0,
  NFC_HANDSHAKE_FAILED = 1,
  NFC_INVALID_REQUEST = 2,
  NFC_NETWORK_ERROR = 3,
  NFC_FILE_ERROR = 4,
  NFC_NO_MEMORY = 5,
  NFC_NOT_CONNECTED = 6,
  NFC_CANCELLED = 7,
  NFC_SESSION_ERROR = 8,
  NFC_TIMEOUT = 9,
  NFC_KESTOR_ERROR = 10,
  NFC_NO_PERMISSION = 11,
  NFC_TOOMANY_FILES = 12,
  NFC_FILE_LOCKED = 13,
  NFC_NO_DISKSPACE = 14,
  NFC_WOULD_OVERWRITE = 15,
  NFC_FILE_MISSING = 16,
  NFC_NOT_VDISK = 17,
  NFC_PATH_EXISTS = 18,
  NFC_INVALID_ARGUMENT = 19,
  NFC_NOT_SUPPORTED = 20,
  NFC_COMPRESSION_ERROR = 21,
  NFC_MUTEX_ERROR = 22,
  NFC_ASYNC = 23,
  NFC_THREAD_ERROR = 24,
  NFC_COND_ERROR = 25,
  NFC_CHECKSUM_ERROR = 26,
  NFC_OBJDESC_ERROR = 27,
  NFC_SOCKET_ERROR = 28,
  NFC_OBJECT_ERROR = 29,
  NFC_DDB_ERROR = 30,
  NFC_FILE_INFO_ERROR = 31,
  NFC_SYNC_ERROR = 32,
};
constexpr uint32_t NFC_ERR_COUNT = 33;

/* The code's name; "UNKNOWN" for NFC_ERR_COUNT and above. */
const char *NfcErr_Name(uint32_t code);
/*
 * The code's text; for NFC_KESTOR_ERROR the disk library's text of `nested` instead;
 * "UNKNOWN" for NFC_ERR_COUNT and above.
 */
const char *NfcErr_Text(uint32_t code, uint32_t nested);
/* The disk library's text of one of its errors, without its message id (Kestor_ErrorText). */
const char *Nfc_Kestor_GetErrorText(uint32_t kestorError);

/*
 * The nested library's error of a composite detail (an NFC code in the low byte, the nested error
 * above it): bits 8-39 for NFC_KESTOR_ERROR and NFC_FILE_ERROR; for NFC_OBJECT_ERROR an object
 * library result (low byte from bits 8-15, bits 8-15 zero, bits 16 and up as in the detail);
 * otherwise the low byte alone.
 */
uint64_t Nfc_ExtractEmbeddedError(uint64_t detail);

/* Sets the process-wide NFC log level; returns the previous one. */
int32_t NfcSetLogLevel(int32_t level);

/*
 * Formats of the printf engine. One line each, prefixed "[NFC DEBUG] ", "[NFC INFO] " or
 * "[NFC ERROR] ", cut to 1023 bytes, written only at NFC log level 4, 3 and 1 or above.
 */
void NfcLog_Debug(const char *format, ...);
void NfcLog_Info(const char *format, ...);
void NfcLog_Error(const char *format, ...);

/* A caller's progress callback: gets its argument and a percentage, returns false to stop. */
struct NfcProgressCallback {
  bool (*function)(void *argument, int32_t percentage);
  void *argument;
};

/* The progress of an object copy as NfcObjProgressCbWrapper reads it. */
struct NfcObjProgressState {
  const NfcProgressCallback *callback;
  uint64_t done;
  uint64_t total;
};

/*
 * Report done * 100 / total to the callback and return its verdict; true without a callback;
 * false (with a log line) when total is 0.
 */
bool NfcObjProgressCbWrapper(const NfcObjProgressState *state);
bool NfcProgressCbWrapper(const NfcProgressCallback *callback, uint64_t done, uint64_t total);
