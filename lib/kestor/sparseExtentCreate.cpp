/*
 * Creation of hosted sparse extents: the create check, the space a new file needs, and the new
 * file itself: header, embedded-descriptor room, both grain directories with their tables, and
 * the end (a final zero byte, or an end-of-stream marker in a marker file). A file that a failed
 * creation made is deleted again.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileIO.h"
#include "kestor/flatExtentInt.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kSparseOnly = 1;
constexpr uint32_t kLegacyOnly = 2;
constexpr uint32_t kBothHeaders = 3;

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

uint64_t NumTables(const ExtentCreateParam *entry) {
  return SparseUtil_NumGDEntries(SparseLegacyCreateCapacity(entry), SPARSE_NEW_GTES_PER_GT,
                                 entry->grainSize);
}

uint64_t GTSectors() {
  return SparseSectorsOf(SPARSE_NEW_GTES_PER_GT * 4);
}

uint64_t GDSectors(uint64_t tables) {
  return SparseSectorsOf(tables * 4);
}

/* A directory and, unless the tables are left out, the tables it points at. */
uint64_t BlockSectors(const ExtentCreateParam *entry) {
  uint64_t tables = NumTables(entry);
  return GDSectors(tables) + (entry->noPreallocTables ? 0 : tables * GTSectors());
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

/* The running state of a creation: the file and the sector written next. */
struct NewFile {
  FileIODesc fd;
  uint64_t position;
};

FileIOStatus WriteZeros(NewFile *file, uint64_t sectors) {
  if (sectors == 0) {
    return FILEIO_SUCCESS;
  }
  uint8_t zero = 0;
  FileIOStatus status = FileIO_WriteAt(&file->fd, &zero, 1, (file->position + sectors) * 512 - 1);
  file->position += sectors;
  return status;
}

/* A directory whose entries point at the tables behind it, then the zero tables. */
FileIOStatus WriteGDAndGTs(NewFile *file, const ExtentCreateParam *entry) {
  uint64_t tables = NumTables(entry);
  uint64_t gdSectors = GDSectors(tables);
  uint32_t sector[SPARSE_GTES_PER_SECTOR];
  for (uint64_t s = 0; s < gdSectors; s++) {
    for (uint32_t k = 0; k < SPARSE_GTES_PER_SECTOR; k++) {
      uint64_t index = s * SPARSE_GTES_PER_SECTOR + k;
      sector[k] = entry->noPreallocTables
                      ? 0
                      : static_cast<uint32_t>(file->position + gdSectors + index * GTSectors());
    }
    FileIOStatus status =
        FileIO_WriteAt(&file->fd, sector, sizeof sector, (file->position + s) * 512);
    if (status != FILEIO_SUCCESS) {
      return status;
    }
  }
  file->position += gdSectors;
  return WriteZeros(file, entry->noPreallocTables ? 0 : tables * GTSectors());
}

KestorError SparseExtentWriteHeader(NewFile *file, const ExtentCreateParam *entry,
                                    uint64_t overhead) {
  if (entry->compressAlgorithm != 0 && Compression_GetAlgorithm(entry->compressAlgorithm) ==
                                           nullptr) {
    LogWarning("KESTOR-SPARSE: Unsupported compression algorithm %d.\n",
               static_cast<int32_t>(entry->compressAlgorithm));
    return KESTOR_CMPUNSUP;
  }
  uint32_t flags = SPARSE_FLAG_NEWLINE_TEST | (entry->markers ? SPARSE_FLAG_MARKERS : 0);
  if (entry->compressAlgorithm != 0) {
    flags |= SPARSE_FLAG_COMPRESSED;
  } else if (kestorSettings.redundantGrainDirectory != 0) {
    flags |= SPARSE_FLAG_REDUNDANT_GD;
  }
  SparseExtentHeader header = {};
  SparseUtil_InitHeaderFlags(&header, flags);
  header.capacity = entry->length;
  header.grainSize = entry->grainSize;
  header.numGTEsPerGT = SPARSE_NEW_GTES_PER_GT;
  header.overhead = overhead;
  header.compressionAlgorithm = entry->compressAlgorithm;
  uint64_t afterDescriptor = file->position + 1;
  if (entry->descriptorSize != 0) {
    header.descriptorOffset = file->position + 1;
    header.descriptorSize = entry->descriptorSize;
    afterDescriptor += entry->descriptorSize;
  }
  if (entry->markers) {
    header.rgdOffset = 0;
    header.gdOffset = afterDescriptor;
  } else {
    header.rgdOffset = afterDescriptor;
    header.gdOffset = afterDescriptor + BlockSectors(entry);
  }
  FileIOStatus status = FileIO_WriteAt(&file->fd, &header, sizeof header, file->position * 512);
  file->position++;
  return status == FILEIO_SUCCESS ? KESTOR_SUCCESS : Kestor_FileIOErrorToKestor(status);
}

KestorError WriteNewFile(NewFile *file, const ExtentCreateParam *entry) {
  uint64_t overhead = SparseExtentMetadataSectors(entry);
  bool sparseHeader = entry->headerKind != kLegacyOnly;
  KestorError error = KESTOR_SUCCESS;
  if (entry->headerKind != kSparseOnly) {
    error = SparseExtentWriteLegacyHeader(entry, &file->fd, overhead);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-SPARSE: Failed to create legacy sparse header: %d\n",
              static_cast<int32_t>(error));
      return error;
    }
    file->position = COWD_HEADER_SECTORS;
  }
  if (sparseHeader) {
    error = SparseExtentWriteHeader(file, entry, overhead);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-SPARSE: Failed to create sparse header: %d\n",
              static_cast<int32_t>(error));
      return error;
    }
  }
  FileIOStatus status = WriteZeros(file, entry->descriptorSize);
  const char *failure = "KESTOR-SPARSE: Failed to create embedded descriptor: %d\n";
  if (status == FILEIO_SUCCESS && sparseHeader) {
    status = WriteGDAndGTs(file, entry);
    failure = "KESTOR-SPARSE: Failed to create primary GD: %d\n";
  }
  if (status == FILEIO_SUCCESS) {
    status = WriteGDAndGTs(file, entry);
    failure = "KESTOR-SPARSE: Failed to create secondary GD: %d\n";
  }
  if (status == FILEIO_SUCCESS) {
    failure = "KESTOR-SPARSE: Failed to grow file: %d\n";
    if (entry->markers) {
      uint8_t marker[512] = {};
      status = FileIO_WriteAt(&file->fd, marker, sizeof marker, overhead * 512);
    } else if (sparseHeader) {
      status = WriteZeros(file, overhead - file->position);
    }
  }
  if (status != FILEIO_SUCCESS) {
    error = Kestor_FileIOErrorToKestor(status);
    LogInfo(failure, static_cast<int32_t>(error));
  }
  return error;
}

}  // namespace

uint64_t SparseExtentMetadataSectors(const ExtentCreateParam *entry) {
  uint64_t headers = entry->headerKind == kSparseOnly ? 1 : entry->headerKind == kLegacyOnly ? 4
                                                                                             : 5;
  uint64_t blocks = entry->headerKind == kLegacyOnly ? 1 : 2;
  uint64_t sectors = headers + entry->descriptorSize + blocks * BlockSectors(entry);
  return entry->headerKind == kLegacyOnly ? sectors : RoundUp(sectors, entry->grainSize);
}

KestorError SparseExtentCheckParams(const ExtentCreateParam *entry) {
  if (entry->grainSize < 8 || !IsPowerOfTwo(entry->grainSize)) {
    return KESTOR_INVAL;
  }
  if (SparseExtentMetadataSectors(entry) + entry->length > UINT32_MAX) {
    return KESTOR_INVAL;
  }
  if (entry->headerKind == kSparseOnly) {
    return entry->cowdParams == nullptr && !entry->noPreallocTables ? KESTOR_SUCCESS
                                                                    : KESTOR_INVAL;
  }
  if (entry->headerKind == kLegacyOnly) {
    return entry->cowdParams != nullptr && entry->descriptorSize == 0 ? KESTOR_SUCCESS
                                                                      : KESTOR_INVAL;
  }
  return KESTOR_INVAL;
}

void SparseExtentAddSpaceNeeded(const ExtentCreateParam *entry, KestorSpaceNeeded **tally,
                                bool *fits) {
  uint64_t metadata = SparseExtentMetadataSectors(entry);
  KestorAddSpaceNeeded(tally, entry->backingFile, metadata);
  *fits = KestorFileSizeSupported(entry->backingFile, (entry->length + metadata) * 512, true);
}

KestorError SparseExtentCreate(ExtentCreateParam *entry, CryptoDataKey *, uint64_t,
                               KestorProgress *, uint32_t) {
  if (entry->headerKind < kSparseOnly || entry->headerKind > kBothHeaders ||
      (entry->headerKind != kSparseOnly && entry->cowdParams == nullptr)) {
    return KESTOR_INVAL;
  }
  KestorError error = KestorCreateObjectWithHint(entry->backingFile, entry->hintFile, false);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  NewFile file = {};
  FileIO_ResetDesc(&file.fd);
  FileIOStatus status = FileIO_OpenPath(&file.fd, entry->backingFile,
                                        FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                        FILEIO_OPEN);
  if (status != FILEIO_SUCCESS) {
    error = Kestor_FileIOErrorToKestor(status);
  } else {
    error = WriteNewFile(&file, entry);
    status = FileIO_CloseDesc(&file.fd);
    if (status != FILEIO_SUCCESS) {
      KestorError closing = Kestor_FileIOErrorToKestor(status);
      LogInfo("KESTOR-SPARSE: Error while closing descriptor for \"%s\": %s (%d)\n",
              entry->backingFile, Kestor_ErrorText(closing), static_cast<int32_t>(closing));
      if (error == KESTOR_SUCCESS) {
        error = closing;
      }
    }
  }
  if (error != KESTOR_SUCCESS) {
    ObjLibError unlinked = ObjLib_Unlink(entry->backingFile, 0, nullptr);
    if (!ObjLib_IsSuccess(unlinked)) {
      LogInfo("KESTOR-SPARSE: Failed to unlink '%s': %s\n", entry->backingFile,
              ObjLib_Err2String(unlinked));
    }
  }
  return error;
}

KestorError SparseExtentComposeExtentLine(const ExtentCreateParam *entry, const char *dir,
                                          char **line) {
  char *name = FlatExtentNameInDirectory(entry->backingFile, dir);
  *line = Str_AllocFormatOrPanic(nullptr, "SPARSE \"%s\"\n", name);
  free(name);
  return KESTOR_SUCCESS;
}

uint64_t SparseExtentHeaderSectors(const ExtentCreateParam *entry) {
  return entry->headerKind == kSparseOnly ? 1 : 5;
}
