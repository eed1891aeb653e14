/*
 * Parallels sparse images ("parallelsSprase"): the 64-byte "WithoutFreeSpace" header, a table of
 * one u32 per block (the block's first sector in the file, 0 when absent), the blocks. Images
 * with the newer magic "WithouFreSpacExt" differ in two numbers only: a table entry counts blocks
 * rather than sectors, and the disk size is 64 bits wide. The extent only reads: absent blocks go
 * back to the link, which asks the parent. It is built by ParallelsSparseExtentLoad, never
 * through slot 1, and files are never created here.
 *
 * The image's own numbers are checked before they are trusted: a block size of 0 is refused, the
 * table read must lie in the file, and a request never looks up an entry outside that table.
 * Also the probes of 2.x images, of "hdd" files and of 3.x bundles.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/diskLink.h"
#include "kestor/extentTables.h"
#include "kestor/legacyGeometry.h"
#include "kestor/legacyInfo.h"
#include "kestor/sparseExtentInt.h"
#include "kestor/vhdExtentInt.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-PARALLELSSPARSE";
constexpr char kMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                             'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
constexpr char kBlockUnitMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 'F', 'r',
                                      'e', 'S', 'p', 'a', 'c', 'E', 'x', 't'};
constexpr uint32_t kDefaultSectorsPerTrack = 63;

#pragma pack(push, 1)
struct ParallelsHeader {
  char magic[16];
  uint32_t version;
  uint32_t heads;
  uint32_t cylinders;
  uint32_t blockSectors; /* "tracks" */
  uint32_t blocks;
  uint32_t diskSectors;
  uint32_t diskSectorsHigh; /* the newer magic only */
  uint8_t rest[20];
};
#pragma pack(pop)
static_assert(sizeof(ParallelsHeader) == 64);

struct ParallelsSparseExtent {
  VhdFile file; /* first: the VHD family's flush and sync slots serve this extent */
  ParallelsHeader *header;
  uint32_t allocatedBlocks;
  uint32_t pieceCount;
  uint32_t pieceNumber;
  uint32_t sectorsPerTrack;
  uint64_t fileSectors;
  char *parentPath;
  uint32_t *blockTable; /* header->blocks entries, 4096-aligned */
  bool isBundleImage;
  uint64_t blockOffset; /* added to every request's sector before the lookup */
};

ParallelsSparseExtent *ParOf(ExtentHeader *extent) {
  return reinterpret_cast<ParallelsSparseExtent *>(extent);
}

bool HasExtension(const char *path, const char *extension) {
  const char *dot = strrchr(path, '.');
  return dot != nullptr && strcmp(dot + 1, extension) == 0 && File_IsRegular(path);
}

/* One synchronous read; a failure is logged. */
KestorError ParallelsReadAt(ObjLibHandle handle, uint64_t length, void *buffer, uint64_t offset) {
  KestorError error = VhdReadAt(handle, length, false, buffer, offset);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s: ObjLib_Queue at offset=%I64u, size=%I64u failed with error %d.\n", kPrefix, offset,
            length, static_cast<int32_t>(error));
  }
  return error;
}

bool CountsBlocks(const ParallelsHeader &header) {
  return memcmp(header.magic, kBlockUnitMagic, sizeof kBlockUnitMagic) == 0;
}

/* The 64-byte header when it begins with either magic. */
bool ReadHeader(ObjLibHandle handle, ParallelsHeader *header) {
  return ParallelsReadAt(handle, sizeof *header, header, 0) == KESTOR_SUCCESS &&
         (memcmp(header->magic, kMagic, sizeof kMagic) == 0 || CountsBlocks(*header));
}

uint64_t DiskSectors(const ParallelsHeader &header) {
  uint64_t high = CountsBlocks(header) ? header.diskSectorsHigh : 0;
  return high << 32 | header.diskSectors;
}

/* The first file sector of a table entry's block: the newer magic counts blocks. */
uint64_t EntrySector(const ParallelsSparseExtent *par, uint32_t entry) {
  return CountsBlocks(*par->header) ? static_cast<uint64_t>(entry) * par->header->blockSectors
                                    : entry;
}

struct LoadFailure {
  KestorError error;
  const char *reason;
};

/* Reads the table; entries the header names must lie in the file, an entry added for a last
 * partial block reads as absent when the file ends before it. */
LoadFailure LoadBlockTable(ParallelsSparseExtent *par, uint32_t fileBlocks) {
  constexpr LoadFailure kFailed = {KESTOR_INVALIDDISK, "ParallelsSparseCacheBlockTable Failed."};
  uint64_t blocks = par->header->blocks;
  uint64_t tableEnd = sizeof(ParallelsHeader) + static_cast<uint64_t>(fileBlocks) * 4;
  if (tableEnd > par->fileSectors * 512) {
    return kFailed;
  }
  uint64_t readable = std::min<uint64_t>(blocks, (par->fileSectors * 512 - 64) / 4);
  par->blockTable =
      static_cast<uint32_t *>(Aligned_Malloc(std::max<uint64_t>(blocks, 1) * 4, SPARSE_ALIGNMENT));
  VERIFY(par->blockTable != nullptr);
  memset(par->blockTable, 0, std::max<uint64_t>(blocks, 1) * 4);
  if (readable > 0) {
    KestorError error =
        ParallelsReadAt(par->file.handle, readable * 4, par->blockTable, sizeof(ParallelsHeader));
    if (error != KESTOR_SUCCESS) {
      return {error, kFailed.reason};
    }
  }
  /* Blocks smaller than a track are whole in files of the newer magic, which end on a block. */
  uint64_t reach = CountsBlocks(*par->header)
                       ? std::min(par->sectorsPerTrack, par->header->blockSectors)
                       : par->sectorsPerTrack;
  for (uint64_t b = 0; b < blocks; b++) {
    uint32_t entry = par->blockTable[b];
    par->allocatedBlocks += entry != 0 ? 1 : 0;
    if (EntrySector(par, entry) + reach > par->fileSectors) {
      LogInfo("%s: blockTable pointing beyond EOF \n", kPrefix);
      return kFailed;
    }
  }
  return {KESTOR_SUCCESS, nullptr};
}

void FreeExtent(ParallelsSparseExtent *par) {
  free(par->header);
  free(par->parentPath);
  Aligned_Free(par->blockTable);
  ExtentFreeRecord(&par->file.header);
}

/* The block of a request's sector, and where the piece from it ends (extent sectors). */
struct BlockPiece {
  uint64_t block;
  uint64_t within; /* sectors into the block */
  uint64_t sectors;
};

BlockPiece PieceAt(const ParallelsSparseExtent *par, const IOVec *range) {
  uint64_t blockSectors = par->header->blockSectors;
  uint64_t p = par->blockOffset + static_cast<uint64_t>(range->startSector);
  uint64_t within = p % blockSectors;
  return {p / blockSectors, within,
          std::min(blockSectors - within, static_cast<uint64_t>(range->numSectors))};
}

IOVec *TakeFront(IOVec *range, uint64_t sectors) {
  return IOVec_SplitOff(range, static_cast<int64_t>(sectors), 512);
}

/* What lies past the table is refused whole; true when it was. */
bool RefusedBeyondTheTable(const ParallelsSparseExtent *par, IOVec *range,
                           KestorCompletion *completion, KestorError error) {
  if (PieceAt(par, range).block < par->header->blocks) {
    return false;
  }
  IOVec *beyond = TakeFront(range, static_cast<uint64_t>(range->numSectors));
  DiskLinkCompleteBytes(completion, beyond->numBytes, error);
  IOVec_Release(beyond);
  return true;
}

KestorError ParallelsSparseExtentClose(ExtentHeader *extent) {
  ParallelsSparseExtent *par = ParOf(extent);
  KestorError result = VhdCloseFile(&par->file, kPrefix, "ParallelsSparseExtentClose");
  FreeExtent(par);
  return result;
}

KestorError ParallelsSparseExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain,
                                     IOVec *range, KestorCompletion *completion,
                                     const DiskChainHook *hook, uint32_t flags) {
  ParallelsSparseExtent *par = ParOf(extent);
  while (range->numSectors > 0 && !RefusedBeyondTheTable(par, range, completion, KESTOR_INVAL)) {
    BlockPiece piece = PieceAt(par, range);
    uint32_t state =
        par->blockTable[piece.block] == 0 ? EXTENT_RANGE_PARENT_MAY_HOLD : EXTENT_RANGE_HELD;
    DiskLinkParentRWv(link, chain, extent, TakeFront(range, piece.sectors), completion, state, hook,
                      flags);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

/* Reads the pieces of allocated blocks where the table puts them. The extent has no write path:
 * a write fails rather than being taken for a read. */
KestorError ParallelsSparseExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *request,
                                       KestorCompletion *completion, uint32_t) {
  ParallelsSparseExtent *par = ParOf(extent);
  IOVec *range = IOVec_Clone(request);
  KestorError refusal = range->read ? KESTOR_INVAL : KESTOR_RDONLY;
  while (range->numSectors > 0 && !RefusedBeyondTheTable(par, range, completion, refusal)) {
    BlockPiece at = PieceAt(par, range);
    uint32_t entry = par->blockTable[at.block];
    IOVec *piece = TakeFront(range, at.sectors);
    if (!piece->read || entry == 0) {
      DiskLinkCompleteBytes(completion, piece->numBytes, refusal);
      IOVec_Release(piece);
      continue;
    }
    DiskLinkSubRequest *sub = DiskLinkNewSubRequest(completion, piece->numBytes);
    ObjLibIORequest io = {};
    io.entries = piece->entries;
    io.numEntries = piece->numEntries;
    io.write = 0;
    io.offset = (EntrySector(par, entry) + at.within) * 512;
    io.length = piece->numBytes;
    io.callback = DiskLinkSubRequestDone;
    io.callbackData = sub;
    ObjLibError error = ObjLib_Queue(par->file.handle, &io);
    if (error != OBJLIB_ASYNC) {
      DiskLinkSubRequestDone(sub, 0, 0,
                             ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_READEOF, 0) : error);
    }
    IOVec_Release(piece);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

KestorError ParallelsSparseExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  ParallelsSparseExtent *par = ParOf(extent);
  KestorError error =
      ExtentNewFileInfo(extent, par->file.fileName, EXTENT_TYPE_PARALLELSSPARSE, out);
  if (error == KESTOR_SUCCESS) {
    (*out)->sectors = DiskSectors(*par->header);
    (*out)->grainSize = 0;
  }
  return error;
}

KestorError ParallelsSparseExtentGetGeometry(ExtentHeader *extent, LegacyInfo **info) {
  ParallelsSparseExtent *par = ParOf(extent);
  const ParallelsHeader &header = *par->header;
  bool child = par->isBundleImage && par->parentPath != nullptr;
  *info = child ? LegacyGeometryNewSingleRoot(DiskSectors(header), 0, 0, 0)
                : LegacyGeometryNewSingleRoot(DiskSectors(header), header.cylinders, header.heads,
                                              par->sectorsPerTrack);
  if (par->isBundleImage) {
    (*info)->members = par->pieceCount;
    (*info)->memberIndex = par->pieceNumber;
  }
  if (child) {
    (*info)->hasParent = true;
    (*info)->parentName = Util_MustStrdup(par->parentPath);
  }
  return KESTOR_SUCCESS;
}

KestorError ParallelsSparseExtentSetGeometry(ExtentHeader *extent, const LegacyInfo *info) {
  ParallelsSparseExtent *par = ParOf(extent);
  par->pieceCount = info->members;
  par->pieceNumber = info->memberIndex;
  if (!info->hasParent) {
    par->sectorsPerTrack = info->sectors;
  } else if (info->parentName != nullptr) {
    free(par->parentPath);
    par->parentPath = Util_MustStrdup(info->parentName);
  }
  return KESTOR_SUCCESS;
}

/* Only the whole extent: the chunks of each allocated block's sectors. */
KestorError ParallelsSparseExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                                    uint64_t start, uint64_t count, uint32_t,
                                                    KestorProgress *, BitVector *chunks) {
  ParallelsSparseExtent *par = ParOf(extent);
  uint64_t sectors = extent->params.numSectors;
  if (start != 0 || count != sectors) {
    return KESTOR_NOTSUPPORTED;
  }
  if (chunkSectors == 0) {
    return KESTOR_INVAL;
  }
  if (chunks->numBits == 0) {
    return KESTOR_SUCCESS;
  }
  uint64_t blockSectors = par->header->blockSectors;
  for (uint64_t b = 0; b < par->header->blocks; b++) {
    uint64_t first = b * blockSectors;
    uint64_t end = first + blockSectors;
    if (par->blockTable[b] == 0 || end <= par->blockOffset || first >= par->blockOffset + sectors) {
      continue;
    }
    /* The block's sectors in the extent's space, within the extent. */
    first = first > par->blockOffset ? first - par->blockOffset : 0;
    end = std::min(end - par->blockOffset, sectors);
    uint64_t firstChunk = first / chunkSectors;
    uint64_t lastChunk = std::min<uint64_t>((end - 1) / chunkSectors, chunks->numBits - 1u);
    if (firstChunk <= lastChunk) {
      BitVector_AssignRange(chunks, static_cast<uint32_t>(firstChunk),
                            static_cast<uint32_t>(lastChunk - firstChunk + 1), true);
    }
  }
  return KESTOR_SUCCESS;
}

uint64_t AllocatedBytes(const ParallelsSparseExtent *par) {
  return static_cast<uint64_t>(par->header->blockSectors) * par->allocatedBlocks * 512;
}

KestorError ParallelsSparseExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  uint64_t bytes = AllocatedBytes(ParOf(extent));
  *sizes = {{bytes, bytes, bytes, 0}, 0};
  return KESTOR_SUCCESS;
}

KestorError ParallelsSparseExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  ParallelsSparseExtent *par = ParOf(extent);
  used->fileName = Util_MustStrdup(par->file.fileName);
  used->bytes = AllocatedBytes(par);
  return KESTOR_SUCCESS;
}

}  // namespace

const ExtentInterface ParallelsSparseExtentInterface = {
    .name = "parallelsSprase",
    .Open = ExtentOpenNotReached,
    .Close = ParallelsSparseExtentClose,
    .RWv = ParallelsSparseExtentRWv,
    .DoRWv = ParallelsSparseExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = ParallelsSparseExtentGetInfo,
    .SetInfo = KestorSuccessStub,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = KestorSuccessStub,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = ParallelsSparseExtentGetGeometry,
    .SetLegacyInfo = ParallelsSparseExtentSetGeometry,
    .Wait = VhdExtentFlush,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = ParallelsSparseExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = VpcFlatExtentSync,
    .GetSizes = ParallelsSparseExtentGetExtentSizes,
    .GetSpaceUsed = ParallelsSparseExtentGetSpaceUsed,
    .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
    .AsyncOp = DefaultExtentAsyncOp,
    .Unmap = DefaultExtentUnmap,
    .NativeClone = nullptr,
    .NativeSnap = nullptr,
    .PrepareNativeSnap = nullptr,
    .Revert = nullptr,
    .CopyDiffs = nullptr,
    .Query = DefaultExtentQuery,
    .NativeSnapNeedsPrepare = nullptr,
    .unused41 = nullptr,
};

bool ParallelsHasHddExtension(const char *path) {
  return HasExtension(path, "hdd");
}

bool ParallelsIsBundle3x(const char *path) {
  if (!HasExtension(path, "hds")) {
    return false;
  }
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(path, &dir, &base);
  char *xml = Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, "DiskDescriptor.xml");
  bool found = File_IsRegular(xml);
  free(xml);
  free(base);
  free(dir);
  return found;
}

bool ParallelsSparseIsParallels2x(ObjLibHandle handle) {
  ParallelsHeader header = {};
  if (!ReadHeader(handle, &header)) {
    return false;
  }
  /* Writers that keep the geometry apart from the blocks are known by a table that covers the disk
   * exactly; a split image's table covers less. */
  uint64_t expected = static_cast<uint64_t>(header.cylinders) * header.heads;
  uint64_t sectors = DiskSectors(header);
  bool coversDisk = header.blockSectors != 0 &&
                    header.blocks == sectors / header.blockSectors +
                                         (sectors % header.blockSectors != 0 ? 1 : 0);
  if (expected != header.blocks && !coversDisk) {
    LogInfo(
        "%s: Parallels 2.x sparse disk seems to be split. Expected blocks =%u "
        "numBlocks=%u \n",
        kPrefix, static_cast<uint32_t>(expected), header.blocks);
    return false;
  }
  return true;
}

KestorError ParallelsSparseExtentLoad(const ExtentOpenParams *params, const char *fileName,
                                      const char *dir, size_t callerAreaSize, uint64_t blockOffset,
                                      ExtentHeader **out) {
  *out = nullptr;
  VhdFile file = {};
  const char *reason = "";
  char *line = Str_AllocFormatOrPanic(nullptr, " \"%s\" ", fileName);
  KestorError error = VhdOpenFile(params, line, dir, kPrefix, &file, &reason);
  free(line);
  if (error != KESTOR_SUCCESS) {
    VhdLogOpenFailure(kPrefix, fileName, "open", error, reason);
    return error;
  }
  ExtentHeader *extent = ExtentAllocRecord(sizeof(ParallelsSparseExtent), callerAreaSize,
                                           &ParallelsSparseExtentInterface, params);
  ParallelsSparseExtent *par = ParOf(extent);
  VhdAdoptFile(&par->file, &file);
  par->sectorsPerTrack = kDefaultSectorsPerTrack;
  par->blockOffset = blockOffset;
  par->isBundleImage = ParallelsIsBundle3x(par->file.fileName);
  par->header = static_cast<ParallelsHeader *>(Util_MustMalloc(sizeof(ParallelsHeader)));
  LoadFailure failure = {KESTOR_SUCCESS, nullptr};
  uint64_t size = 0;
  if (!ReadHeader(par->file.handle, par->header) || par->header->blockSectors == 0) {
    /* A block size of 0 would divide every lookup by it. */
    failure = {KESTOR_INVALIDDISK, "Failed to load header."};
  } else if (ObjLibError sizeError = ObjLib_GetSize(par->file.handle, &size);
             !ObjLib_IsSuccess(sizeError)) {
    failure = {Kestor_ObjLibErrorToKestor(sizeError), "Failed to determine file size."};
  } else {
    uint32_t fileBlocks = par->header->blocks;
    if ((params->numSectors + blockOffset) % par->header->blockSectors != 0 &&
        fileBlocks < UINT32_MAX) {
      par->header->blocks++;
    }
    par->fileSectors = size / 512;
    failure = LoadBlockTable(par, fileBlocks);
  }
  if (failure.error != KESTOR_SUCCESS) {
    VhdLogOpenFailure(kPrefix, par->file.fileName, "open", failure.error, failure.reason);
    VhdCloseFile(&par->file, kPrefix, "ParallelsSparseExtentLoad");
    FreeExtent(par);
    return failure.error;
  }
  if (params->numSectors == 0) {
    extent->params.numSectors = DiskSectors(*par->header);
  }
  *out = extent;
  return KESTOR_SUCCESS;
}
