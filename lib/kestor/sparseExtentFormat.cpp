/*
 * Hosted sparse extents: the stored header and its version rule, the synchronous transfers of
 * headers and maps, the unclean mark, and the in-memory grain directory.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Moves headers, grain directories and tables between memory and the extent's file synchronously,
// and derives the values that describe their layout. The transfers pass through
// SparseUtil_ReadWrite, which takes any address, length and offset and deals with sector alignment
// itself. SparseGDInit copies the header's layout into the extent's GrainMD and then loads the
// directory; SparseUtil_ReadWriteGD and the redundant-table helpers read those copies, so it has
// to run before them. Code about to change the file calls SparseUtil_MarkUnclean first, which
// writes the header through SparseUtil_WriteHeader.
void *MustAlignedAlloc(size_t bytes) {
  void *block = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
  VERIFY(block != nullptr);
  return block;
}

bool IsSectorAligned(const void *buffer, uint64_t bytes, uint64_t offset) {
  return reinterpret_cast<uintptr_t>(buffer) % 512 == 0 && bytes % 512 == 0 && offset % 512 == 0;
}

}  // namespace

// The most demanding flag decides: with both an incompatible flag and SPARSE_FLAG_MAGIC_GTE set
// the result is 3, not 2.
uint32_t SparseUtil_VersionForFlags(uint32_t flags) {
  if ((flags & SPARSE_INCOMPATIBLE_FLAGS) != 0) {
    return 3;
  }
  return (flags & SPARSE_FLAG_MAGIC_GTE) != 0 ? 2 : 1;
}

void SparseUtil_InitHeaderFlags(SparseExtentHeader *header, uint32_t flags) {
  header->magic = SPARSE_MAGIC;
  header->flags = flags;
  header->version = SparseUtil_VersionForFlags(flags);
  const uint8_t newline[4] = {'\n', ' ', '\r', '\n'};
  memcpy(header->newlineTest, newline, sizeof newline);
}

// Rounds up, so a last table that is only partly used still gets an entry. With 512 entries per
// table and grains of 128 sectors a table maps 65536 sectors, and a capacity of 65537 needs 2
// entries. A zero table or grain size gives 0 instead of a division by zero.
uint64_t SparseUtil_NumGDEntries(uint64_t capacity, uint32_t numGTEsPerGT, uint64_t grainSize) {
  uint64_t perTable = static_cast<uint64_t>(numGTEsPerGT) * grainSize;
  return perTable == 0 ? 0 : (capacity + perTable - 1) / perTable;
}

ObjLibError SparseUtil_ReadWrite(ObjLibHandle handle, uint64_t bytes, bool write, void *buffer,
                                 uint64_t offset) {
  if (bytes == 0) {
    return OBJLIB_SUCCESS;
  }
  if (IsSectorAligned(buffer, bytes, offset)) {
    return write ? ObjLib_Write(handle, buffer, bytes, offset)
                 : ObjLib_Read(handle, buffer, bytes, offset);
  }
  // Widens the transfer to whole sectors: offset 1000 with 100 bytes gives start 512 and length
  // 1024, and the caller's data begins 488 bytes into the bounce buffer.
  uint64_t start = offset / 512 * 512;
  uint64_t length = (offset + bytes + 511) / 512 * 512 - start;
  uint8_t *bounce = static_cast<uint8_t *>(MustAlignedAlloc(length));
  ObjLibError error = OBJLIB_SUCCESS;
  if (write) {
    // Whatever the read below does not fill is written to the file, so it has to be zeros rather
    // than leftover heap contents.
    memset(bounce, 0, length);
    /* The sectors it only partly replaces keep their other bytes; a part beyond the end of the
     * file reads as zeros. */
    uint64_t size = 0;
    error = ObjLib_GetSize(handle, &size);
    if (ObjLib_IsSuccess(error) && size > start) {
      uint64_t present = size - start < length ? (size - start) / 512 * 512 : length;
      if (present > 0) {
        error = ObjLib_Read(handle, bounce, present, start);
      }
    }
    if (ObjLib_IsSuccess(error)) {
      // The caller's data goes in after the old sectors were read, otherwise the read would
      // overwrite it.
      memcpy(bounce + (offset - start), buffer, bytes);
      error = ObjLib_Write(handle, bounce, length, start);
    }
  } else {
    error = ObjLib_Read(handle, bounce, length, start);
    if (ObjLib_IsSuccess(error)) {
      memcpy(buffer, bounce + (offset - start), bytes);
    }
  }
  Aligned_Free(bounce);
  return error;
}

KestorError SparseExtentReadHeader(ObjLibHandle handle, uint64_t offset,
                                   SparseExtentHeader *header) {
  ObjLibError error = SparseUtil_ReadWrite(handle, sizeof *header, false, header, offset);
  // The magic is looked at only after a successful read, since the header may hold nothing before
  // that. A failed read and a wrong magic both end as KESTOR_INVAL.
  if (!ObjLib_IsSuccess(error) || header->magic != SPARSE_MAGIC) {
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

// Takes the header from the start of the file, or from the buffer when the handle is 0; the buffer
// must then hold a whole header. The outputs are set only on success. Offset and size come back in
// bytes, capacity in sectors: a descriptorSize of 20 gives 10240.
KestorError SparseExtentGetDescriptorLocation(ObjLibHandle handle, const void *buffer,
                                              uint64_t *offset, uint64_t *size,
                                              uint64_t *capacity) {
  SparseExtentHeader *header =
      static_cast<SparseExtentHeader *>(MustAlignedAlloc(sizeof(SparseExtentHeader)));
  KestorError result = KESTOR_SUCCESS;
  if (handle != 0) {
    result = SparseExtentReadHeader(handle, 0, header);
  } else {
    memcpy(header, buffer, sizeof *header);
    result = header->magic == SPARSE_MAGIC ? KESTOR_SUCCESS : KESTOR_INVAL;
  }
  if (result == KESTOR_SUCCESS) {
    *offset = header->descriptorOffset * 512;
    *size = header->descriptorSize * 512;
    *capacity = header->capacity;
  }
  Aligned_Free(header);
  return result;
}

KestorError SparseUtil_WriteHeader(SparseExtent *sparse) {
  if (sparse->legacyOnly) {
    return SparseUtil_WriteLegacyHeader(sparse);
  }
  ObjLibError error = SparseUtil_ReadWrite(sparse->handle, sizeof(SparseExtentHeader), true,
                                           sparse->sparseHeader, sparse->headerSector * 512);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  // Reached only after a successful write, so a failed one leaves the header's dirty state as it
  // was.
  sparse->headerDirty = false;
  return KESTOR_SUCCESS;
}

void SparseUtil_MarkUnclean(SparseExtent *sparse) {
  /* The legacy header has no unclean mark. */
  if (sparse->legacyOnly || sparse->sparseHeader->uncleanShutdown != 0) {
    return;
  }
  sparse->sparseHeader->uncleanShutdown = 1;
  KestorError error = SparseUtil_WriteHeader(sparse);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPUTIL:  Failed to mark disk as unclean : %s (%d).\n",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
}

uint64_t SparseExtentNumGDEntries(const SparseExtent *sparse) {
  const SparseExtentHeader *header = sparse->sparseHeader;
  return sparse->legacyOnly ? sparse->legacyHeader->numRootEntries
                            : SparseUtil_NumGDEntries(header->capacity, header->numGTEsPerGT,
                                                      header->grainSize);
}

// The length is that of the entries, not of whole sectors: 100 entries are 400 bytes, which go
// through the bounce buffer.
ObjLibError SparseUtil_ReadWriteGD(SparseExtent *sparse, bool write, bool redundant,
                                   uint32_t *buffer) {
  GrainMD *md = sparse->md;
  uint64_t sector = redundant ? md->rgdOffset : md->gdOffset;
  return SparseUtil_ReadWrite(sparse->handle, static_cast<uint64_t>(md->numGDEntries) * 4, write,
                              buffer, sector * 512);
}

KestorError SparseGDInit(SparseExtent *sparse) {
  GrainMD *md = sparse->md;
  const SparseExtentHeader *header = sparse->sparseHeader;
  VERIFY(header != nullptr);
  md->gdOffset = header->gdOffset;
  md->rgdOffset = header->rgdOffset;
  md->grainSize = header->grainSize;
  md->numGTEsPerGT = header->numGTEsPerGT;
  md->gtBytes = header->numGTEsPerGT * 4;
  md->numGDEntries = static_cast<uint32_t>(SparseExtentNumGDEntries(sparse));
  // Rounded up to whole sectors, so 129 entries (516 bytes) get 1024. An empty directory still
  // gets one sector, which keeps md->gd non-null.
  size_t bytes = (static_cast<size_t>(md->numGDEntries) * 4 + 511) / 512 * 512;
  md->gd = static_cast<uint32_t *>(MustAlignedAlloc(bytes > 0 ? bytes : 512));
  memset(md->gd, 0, bytes > 0 ? bytes : 512);
  if (md->numGDEntries == 0) {
    return KESTOR_SUCCESS;
  }
  ObjLibError error = SparseUtil_ReadWriteGD(sparse, false, false, md->gd);
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS
                                 : Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

// A redundant table lies as far from the redundant directory as its primary does from the primary
// directory: with gdOffset 100, rgdOffset 20 and a table at 110, the redundant one is at 30. Valid
// only where SparseHasRGTPosition holds.
uint64_t SparseRGTSector(const GrainMD *md, uint32_t index) {
  return md->gd[index] - md->gdOffset + md->rgdOffset;
}

// The fixed distance applies only to tables between the primary directory and the end of the
// overhead. An entry of 0 fails the test too, as it is not above gdOffset.
bool SparseHasRGTPosition(const SparseExtent *sparse, uint32_t index) {
  const GrainMD *md = sparse->md;
  return md->rgdOffset != 0 && md->gd[index] > md->gdOffset &&
         md->gd[index] < sparse->sparseHeader->overhead;
}
