/*
 * What the descriptor probe asks of the extent formats: one test per format, each defined in its
 * format's own files, and the parts of the Parallels bundle format that the bundle opener uses.
 * A format that this library does not build yet answers "not this format".
 *
 * The probe reaches the tests through one table, which a test may replace to pin the probe's
 * order; the table pointer is exchanged atomically.
 */
#pragma once

#include <cstdint>

#include "kestor/extent.h"
#include "kestor/kestorError.h"
#include "objlib/objLib.h"

/* A network disk name: an at sign followed later by a colon. */
bool NbdExtentIsRemoteName(const char *path);
/* A legacy sparse ("COWD") file. */
bool SparseExtentIsLegacySparse(ObjLibHandle handle, uint32_t *diskNum, uint32_t *numDisks);
/* The embedded descriptor's byte offset and size (offset 0 without one) and the capacity from
 * the sparse header at the start of an object (handle not 0) or of a buffer; INVAL when it is
 * not a sparse extent. */
KestorError SparseExtentGetDescriptorLocation(ObjLibHandle handle, const void *buffer,
                                              uint64_t *offset, uint64_t *size,
                                              uint64_t *capacity);
bool VhdxExtentIsVhdxExtent(ObjLibHandle handle);
bool VpcSparseExtentIsVpcSparse(ObjLibHandle handle);
bool VpcFlatExtentIsVpcFlat(ObjLibHandle handle);
bool ParallelsSparseIsParallels2x(ObjLibHandle handle);
/* A Parallels 3.x bundle, by its path. */
bool ParallelsIsBundle3x(const char *path);
/* A regular file whose extension after the last '.' is exactly "hdd". */
bool ParallelsHasHddExtension(const char *path);

/* ---- Parallels bundles ---------------------------------------------------------------------- */

/* A parsed bundle descriptor: its disk parameters, and what Parse read for the look-ups. */
struct ParallelsParser {
  uint64_t diskSize;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint64_t padding;
  void *bundle;
};

/* One storage of an image, as the bundle's "DiskDescriptor.xml" lists it. */
struct ParallelsLinkInfo {
  char *guid;
  char *type;  /* "Compressed" for sparse images */
  char *flags; /* NULL when the image has none */
  char *file;  /* the storage's file name, relative to the bundle's directory */
  uint64_t start;
  uint64_t end;
  uint64_t blockSize;
};

/* Parses the "DiskDescriptor.xml" at `path` into the record; false on failure. */
bool ParallelsParserParse(const char *path, ParallelsParser *parser);
/* Releases what Parse made. */
void ParallelsParserFree(ParallelsParser *parser);
/* The storages of the snapshot of the image whose file is `imageFile`, in sector order from 0 to
 * the disk's size (a new array of *count records; none for a disk size of 0); false when there
 * is no such image or the storages do not follow each other. */
bool ParallelsParserGetLinkInfo(const ParallelsParser *parser, const char *imageFile,
                                ParallelsLinkInfo **links, uint32_t *count);
void ParallelsParserFreeLinkInfo(ParallelsLinkInfo *links, uint32_t count);
/* The parent image's path of a snapshot GUID (*parentPath NULL for the all-zero GUID); false
 * when the GUID is not in the bundle. */
bool ParallelsParserGetParent(const ParallelsParser *parser, const char *guid, char **parentPath);
/* Opens a Parallels sparse image as an extent. */
KestorError ParallelsSparseExtentLoad(const ExtentOpenParams *params, const char *fileName,
                                      const char *dir, size_t callerAreaSize,
                                      uint64_t startOffset, ExtentHeader **extent);

/* ---- The probe's table ---------------------------------------------------------------------- */

struct DescriptorProbeFormats {
  bool (*isRemoteName)(const char *path);
  bool (*isLegacySparse)(ObjLibHandle handle);
  /* True for a sparse extent, with its embedded descriptor area (offset 0 when none). */
  bool (*sparseDescriptorArea)(ObjLibHandle handle, uint64_t *offset, uint64_t *size);
  bool (*isVhdx)(ObjLibHandle handle);
  bool (*isVpcSparse)(ObjLibHandle handle);
  bool (*isVpcFlat)(ObjLibHandle handle);
  bool (*isBundle3x)(const char *path);
  bool (*isParallels2x)(ObjLibHandle handle);
  bool (*hasHddExtension)(const char *path);
};

/* The table in use. */
const DescriptorProbeFormats *DescriptorProbeFormatsInUse();
/* Tests only: the probe asks `formats` (kept by the caller) until it is given NULL, which
 * restores the formats' own tests. */
void DescriptorSetProbeFormatsForTest(const DescriptorProbeFormats *formats);
