/*
 * VHD images: what fixed, dynamic and differencing files share. The 512-byte footer (big-endian
 * on disk, swapped in memory by VhdByteSwapFooter) and where it lies, the CHS rule, one
 * synchronous transfer, and the open and close of an image's object with the log lines of its
 * format.
 *
 * Every VHD extent record starts with a VhdFile, so the slots that only need the name and the
 * handle (file name, flush) serve each of them. The record owns the name, the directory copy and
 * the handle.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestor/extent.h"
#include "kestor/kestorError.h"
#include "objlib/objLib.h"

constexpr uint32_t VHD_DISK_FIXED = 2;
constexpr uint32_t VHD_DISK_DYNAMIC = 3;
constexpr uint32_t VHD_DISK_DIFFERENCING = 4;
constexpr char VHD_FOOTER_COOKIE[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};

#pragma pack(push, 1)
struct VhdFooter {
  char cookie[8];
  uint32_t features;
  uint32_t formatVersion;
  uint64_t dataOffset;
  uint32_t timeStamp;
  char creatorApp[4];
  uint32_t creatorVersion;
  uint32_t creatorHostOS;
  uint64_t originalSize;
  uint64_t currentSize;
  uint32_t geometry;
  uint32_t diskType;
  uint32_t checksum;
  uint8_t uniqueId[16];
  uint8_t savedState;
  uint8_t reserved[427];
};
#pragma pack(pop)
static_assert(sizeof(VhdFooter) == 512);
static_assert(offsetof(VhdFooter, currentSize) == 48);
static_assert(offsetof(VhdFooter, diskType) == 60);

/* The common head of the VHD extent records. */
struct VhdFile {
  ExtentHeader header;
  char *fileName; /* resolved path */
  char *descBasePath;
  ObjLibHandle handle;
};

uint32_t VhdSwap32(uint32_t value);
uint64_t VhdSwap64(uint64_t value);
void VhdByteSwapFooter(VhdFooter *footer);
/* Whether the swapped footer carries the cookie and the disk type. */
bool VhdFooterIs(const VhdFooter *footer, uint32_t diskType);

/* One synchronous transfer of `length` bytes at a byte offset; buffers, lengths or offsets off a
 * sector go through an aligned bounce buffer. OBJLIB with the nested error on failure. */
KestorError VhdReadAt(ObjLibHandle handle, uint64_t length, bool write, void *buffer,
                      uint64_t offset);
/* Where the trailing footer starts: the last 512 bytes, or the last 511 when the size is not a
 * multiple of 512 (its last reserved byte is then missing). False below 512 bytes. */
bool VhdFooterOffset(uint64_t fileSize, uint64_t *offset);
/* Reads and swaps the trailing footer into *footer (511-byte footers end in a zero byte);
 * INVAL for a file shorter than 512 bytes, the size or read error otherwise. */
KestorError VhdReadTrailingFooter(ObjLibHandle handle, VhdFooter *footer, uint64_t *fileSize);
/* The trailing footer of a fixed disk: a new swapped footer in *footer (the caller's) when the
 * cookie matches and the disk type is 2, else *found false. */
KestorError VhdReadFooter(ObjLibHandle handle, VhdFooter **footer, bool *found);
/* The published CHS rule for a capacity in sectors. */
void VhdComputeCHS(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                   uint32_t *sectorsPerTrack);

/* Parses the extent line (the name between the first and the last double quote), joins it to the
 * descriptor directory and opens the object, falling back once from the unbuffered manager to
 * the buffered one with "<prefix>: Opening unbuffered failed; trying Simple\n". On failure
 * *reason says why and nothing is kept. */
KestorError VhdOpenFile(const ExtentOpenParams *params, const char *text, const char *dir,
                        const char *prefix, VhdFile *file, const char **reason);
/* Moves an opened file into the record behind its head. */
void VhdAdoptFile(VhdFile *record, VhdFile *opened);
/* "<prefix>: "<name>" : failed to <verb> (<error>): <reason>\n". */
void VhdLogOpenFailure(const char *prefix, const char *name, const char *verb, KestorError error,
                       const char *reason);
/* Closes the handle (logging "<prefix>:<function>: Failed to close objhandle ...") and frees the
 * name copies; the record itself stays the caller's. */
KestorError VhdCloseFile(VhdFile *file, const char *prefix, const char *function);
/* The object's size; a failure logs "<prefix>: Failed to calculate extent size ..." and gives the
 * converted error. */
KestorError VhdFileSize(const VhdFile *file, const char *prefix, uint64_t *size);
/* Slot 29 of formats whose three sizes are all the file's size. */
KestorError VhdFileSizes(const VhdFile *file, const char *prefix, ExtentSizes *sizes);
/* Slot 30: the file's name and size. */
KestorError VhdFileSpaceUsed(const VhdFile *file, const char *prefix, ExtentSpaceUsed *used);

/* Slot 12 of the VHD family: takes over a changed file name. */
KestorError VhdExtentSetFileName(ExtentHeader *extent, const ExtentInfo *info);
/* Slot 22 of the VHD family: waits for the handle's outstanding I/O. */
bool VhdExtentFlush(ExtentHeader *extent);
/* Slot 28 of the fixed disk: the object's sync. */
KestorError VpcFlatExtentSync(ExtentHeader *extent);
