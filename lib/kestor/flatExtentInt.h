/*
 * Flat extents: a run of disk sectors mapped one to one onto a byte range of a plain file or a
 * whole physical drive. The record owns its handle, its name and directory copies, its data-key
 * reference and, for a drive, the lock on the drive's dismounted volumes.
 */
#pragma once

#include <cstdint>

#include "kestor/extent.h"
#include "misc/w32util.h"

struct FlatExtent {
  ExtentHeader header;
  ObjLibHandle handle; /* 0 when opened without I/O */
  /* The handle completes every request before its queue call returns: nothing is ever
   * outstanding on it. Asked at open and after each change of its sync mode. */
  bool synchronous;
  CryptoDataKey *dataKey;
  char *fileName; /* resolved path */
  char *descBasePath;
  uint64_t offset; /* start in the file, in sectors */
  uint64_t length; /* bytes */
  W32UtilDismountHandle *dismountHandle;
};

/* The name, the offset and (for a partitionUUID line opened for I/O) the drive's current name;
 * a relative file name is joined to the descriptor directory. 0 or INVALIDDISK (logged). */
KestorError FlatExtentParseExtentLine(const char *extentText, const char *descBasePath,
                                      char **fileName, uint64_t *offset, uint32_t openFlags);
/* prefix, the name as a line writes it, " ", the offset, the drive's partitionUUID when the name
 * is a drive with a known interface path, then suffix; a new text. */
char *FlatExtentComposeLine(const char *prefix, const char *name, const char *descBasePath,
                            uint64_t offset, const char *suffix);
/* The name as a descriptor in `descBasePath` names it: the base name when the file lies in that
 * directory, else the name itself; a new text. */
char *FlatExtentNameInDirectory(const char *name, const char *descBasePath);

/* The lock retries of an object open with these disk open flags. */
uint32_t FlatExtentLockRetries(uint32_t openFlags);

KestorError FlatExtentCheckCreateParams(const ExtentCreateParam *entry);
void FlatExtentAddSpaceNeeded(const ExtentCreateParam *entry, KestorSpaceNeeded **tally,
                              bool *enough);
/* Creation of flat files, also of the server-side flat type. */
KestorError FlatCommonExtentCreate(ExtentCreateParam *entry, CryptoDataKey *dataKey,
                                   uint64_t firstSector, KestorProgress *progress,
                                   uint32_t unused);
/* Writes zeros over [start, end) bytes in chunks of the settings' piece size, through the cipher
 * I/O (tweak: position / 512 + sectorBase), reporting weight percent of the bytes. */
KestorError FlatCommonZeroFill(ObjLibHandle handle, CryptoDataKey *dataKey, uint64_t start,
                               uint64_t end, uint32_t weight, KestorProgress *progress,
                               uint64_t sectorBase);
