/*
 * The synchronous file-server operations of the NFC client: open a disk or file on the server,
 * read and write it by byte offset (optionally compressed), close it, and list, read and write
 * the disk's database. Each operation is one request message with its bulk bytes and one reply
 * with its bulk bytes. The server keeps the session's one open object, so I/O and close name no
 * handle. A session that failed is closed by its caller; a failure may leave the stream anywhere.
 *
 * Every length a server announces is checked against a cap before anything is allocated.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcMessage.h"

struct NfcSession;

/* Caps of peer-given lengths. */
constexpr uint32_t NFC_MAX_ERROR_TEXT_LENGTH = 1u << 20;
constexpr uint32_t NFC_MAX_DDB_KEYS = 1048576;
constexpr uint32_t NFC_MAX_DDB_LIST_LENGTH = 256u << 20;
constexpr uint32_t NFC_MAX_DDB_VALUE_LENGTH = 64u << 20;

struct NfcDiskGeometry {
  uint64_t capacity;  // bytes
  uint32_t sectorSize;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
};

/* Of an extended I/O: the compression type, or for a pre-compressed write the uncompressed
 * length; and the data length. */
struct NfcCompressionInfo {
  uint32_t typeOrUncompressedLength;
  uint64_t dataLength;
};

struct NfcDDBList {
  char **keys;  // NUL-terminated copies
  int32_t count;
};

/* Disk open arguments: the disk open flags. File open arguments: access, then action. */
NfcErr NfcFssrvrClientOpen(NfcSession *session, const char *name, uint32_t kind,
                           const uint32_t *openArgs, NfcDiskGeometry *geometry, uint32_t *detail);
NfcErr NfcFssrvr_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                          NfcDiskGeometry *geometry, uint32_t *detail);
NfcErr NfcFssrvr_IO(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                    void *buffer, uint32_t *detail);
NfcErr NfcFssrvr_ClientIO(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                          void *buffer, uint32_t *detail);
NfcErr NfcFssrvr_IOEx(NfcSession *session, bool write, uint16_t flags, uint32_t compressionType,
                      uint64_t offset, uint32_t length, void *buffer, NfcCompressionInfo *info,
                      uint32_t *detail);
NfcErr NfcFssrvr_Close(NfcSession *session, uint32_t *detail);
NfcErr NfcFssrvr_DDBEnum(NfcSession *session, NfcDDBList *keyList);
/*
 * Copies (malloc) of the NUL-terminated keys of a list of `length` bytes; more than
 * NFC_MAX_DDB_KEYS is NFC_SESSION_ERROR. Freed with NfcFssrvr_FreeDDBList.
 */
NfcErr NfcSplitDDBKeys(const char *list, uint32_t length, NfcDDBList *keyList, const char *caller);
void NfcFssrvr_FreeDDBList(NfcDDBList *keyList);
/* `value` is NULL when the key does not exist; the caller frees a value with free(). */
NfcErr NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value, uint32_t *detail);
NfcErr NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value,
                        uint32_t *detail);
NfcErr NfcFssrvrSendDDBMessage(NfcSession *session, uint32_t type, const char *key,
                               const char *value);
/* Reads an error reply's text and maps its kind; an unknown kind is NFC_SESSION_ERROR. */
NfcErr NfcFssrvrProcessErrorMsg(NfcSession *session, const NfcMessage *error, uint32_t *detail);
