/*
 * UUIDs: the host's identity and the text forms of 16-byte UUIDs.
 *
 * The spaced form is 47 characters, "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" of the bytes
 * in stored order; the canonical form is 36 characters, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx",
 * whose first three groups are a 32-bit and two 16-bit numbers stored little-endian. Returned
 * texts are new heap blocks the caller frees with free().
 *
 * The host UUID and the machine GUID are found once and kept for the process (a fall-back answer
 * is not kept, so later calls look again); both are published without locks and safe from any
 * thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Size of the host UUID buffer: a spaced UUID and its NUL. */
constexpr size_t UUID_HOST_TEXT_SIZE = 48;

/*
 * The host UUID: the registry cache, else the firmware's SMBIOS system UUID, else WMI's computer
 * system product UUID (then cached in the registry until reboot), else the machine GUID. Possibly
 * empty, never NULL.
 */
char *Uuid_HostUuidText();
/* A new copy of the "MachineGuid" of the Windows installation as stored; "" when it cannot be
 * read. */
char *Uuid_MachineGuidText();

/*
 * The system UUID of a raw SMBIOS table (8-byte header, then the structures), in the spaced form
 * in `uuid`; false when no system information structure carries a set UUID. Reads nothing outside
 * the `size` bytes of the table, however malformed.
 */
bool Uuid_SmbiosFindSystemUuid(const uint8_t *table, size_t size, char uuid[UUID_HOST_TEXT_SIZE]);

char *Uuid_FormatSpaced(const uint8_t uuid[16]);
/* True when the text is sixteen hex numbers in the spaced form, each at most ff, and nothing but
 * blanks after the last. */
bool Uuid_ParseSpaced(uint8_t uuid[16], const char *text);
/* The canonical form of a spaced text in `buffer` (cut to its size); NULL when the text does not
 * parse. */
char *Uuid_ToCanonical(const char *spaced, char *buffer, size_t size);
/* True for a text of at least 36 characters in the canonical form. */
bool Uuid_ParseCanonical(uint8_t uuid[16], const char *text);

/* A new random UUID in the spaced form; its first byte is 0x52 ('R'). */
char *Uuid_NewRandomText();
/* The SHA-1 digest of the host UUID text, the time of day in microseconds and 16 random bytes. */
void UUIDCreateRandomUnstylized(uint8_t digest[20]);
