/*
 * Dynamic and differencing VHD extents: open and close, the headers, the split test, the parent
 * path, the information slots and the "vpcSparse" table. Files are never created here.
 *
 * What the file says of its own layout is checked before anything trusts it: the BAT must hold
 * an entry for every block of the capacity and lie inside the file in front of the trailing
 * footer, every allocated block must end there too, and locators are read only inside the file.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyGeometry.h"
#include "kestor/legacyInfo.h"
#include "kestor/vpcSparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "unicode/unicode.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-VPCSPARSE";
// The two block sizes VpcSparseLoadHeaders accepts: 2 MiB and 512 KiB, or 4096 and 1024 sectors.
// Later divisions by the block size rely on no other value, zero above all, getting through.
constexpr uint32_t kBlockSizeLarge = 0x200000;
constexpr uint32_t kBlockSizeSmall = 0x80000;
/* The longest locator path read, in bytes. */
constexpr uint32_t kMaxLocatorBytes = 260;

struct OpenFailure {
  KestorError error;
  const char *reason;
};

void *MustAligned(size_t bytes) {
  void *block = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
  VERIFY(block != nullptr);
  return block;
}

// VHD numbers are big-endian on disk. The conversion is done in place and must run once per header
// read, as a second call would undo it. The parent's Unicode name is left alone, which is why
// UnicodeParentName decodes it as big-endian.
void SwapDynamicHeader(VhdDynamicHeader *header) {
  header->dataOffset = VhdSwap64(header->dataOffset);
  header->tableOffset = VhdSwap64(header->tableOffset);
  header->headerVersion = VhdSwap32(header->headerVersion);
  header->maxTableEntries = VhdSwap32(header->maxTableEntries);
  header->blockSize = VhdSwap32(header->blockSize);
  for (VhdParentLocator &locator : header->locators) {
    locator.code = VhdSwap32(locator.code);
    locator.dataSpace = VhdSwap32(locator.dataSpace);
    locator.dataLength = VhdSwap32(locator.dataLength);
    locator.dataOffset = VhdSwap64(locator.dataOffset);
  }
}

bool IsSparseFooter(const VhdFooter *footer) {
  return VhdFooterIs(footer, VHD_DISK_DYNAMIC) || VhdFooterIs(footer, VHD_DISK_DIFFERENCING);
}

// Rounds up so that a partly used last block counts: 4097 sectors in blocks of 4096 give 2, and a
// capacity of 0 gives 0.
uint64_t BlocksOf(uint64_t capacity, uint32_t blockSectors) {
  return (capacity + blockSectors - 1) / blockSectors;
}

/* The layout rules of an open: the BAT's size and place, and where the blocks lie. */
const char *LayoutProblem(const VpcSparseExtent *vpc, uint64_t fileSize) {
  const VhdDynamicHeader &header = vpc->headers->dynamic;
  uint64_t footerOffset = 0;
  VhdFooterOffset(fileSize, &footerOffset);
  uint32_t blockSectors = header.blockSize / 512;
  if (BlocksOf(vpc->capacity, blockSectors) > header.maxTableEntries) {
    return "Block allocation table too small for the disk.";
  }
  // Testing the offset first keeps the subtraction from wrapping, and the entry count is widened
  // before it is multiplied by 4, the bytes per entry. Comparing with the space left, instead of
  // adding offset and length, means that a huge tableOffset cannot overflow its way past the test.
  if (header.tableOffset > footerOffset ||
      static_cast<uint64_t>(header.maxTableEntries) * 4 > footerOffset - header.tableOffset) {
    return "Block allocation table not inside the file.";
  }
  return nullptr;
}

/* Every allocated block, bitmap and data, lies behind the headers and before the footer. */
bool BlocksInsideFile(const VpcSparseExtent *vpc) {
  const VpcSparseState *state = vpc->state;
  // A block's full length in sectors, bitmap included: 1 + 4096 = 4097 for the large size. A block
  // at sector 100 therefore needs nextBlockSector to be at least 4197.
  uint64_t blockEnd = state->bitmapBytes / 512 + state->blockSectors;
  for (uint32_t b = 0; b < state->batEntries; b++) {
    uint64_t entry = VpcSparseBatEntry(state, b);
    if (entry != VHD_BAT_UNUSED &&
        (entry < sizeof(VpcSparseHeaders) / 512 || entry + blockEnd > vpc->nextBlockSector)) {
      return false;
    }
  }
  return true;
}

/* Reads the BAT's sectors and makes the bitmap cache. */
OpenFailure LoadTable(VpcSparseExtent *vpc) {
  const VhdDynamicHeader &header = vpc->headers->dynamic;
  VpcSparseState *state = new VpcSparseState{};
  // Attached before anything can fail, so that FreeExtent finds and releases whatever was built
  // when the open gives up.
  vpc->state = state;
  state->blockSectors = header.blockSize / 512;
  // One bit per sector, rounded up to whole sectors: a 2 MiB block needs 4096 bits, exactly 512
  // bytes, while a 512 KiB block needs 128 bytes and still takes 512.
  state->bitmapBytes = (header.blockSize + kBlockSizeLarge - 1) / kBlockSizeLarge * 512;
  state->tableOffset = header.tableOffset;
  // The narrowing loses nothing, because LayoutProblem has already held this count to the 32-bit
  // maxTableEntries.
  state->batEntries = static_cast<uint32_t>(BlocksOf(vpc->capacity, state->blockSectors));
  OpenFailure failed = {KESTOR_INVALIDDISK, "Reading VpcSparseCacheClumpTable Failed."};
  if (state->batEntries > BitVector_MaxBits()) {
    return failed;
  }
  // The table need not start on a sector boundary, so the whole sectors around it are read. With
  // tableOffset 1600 and 10 entries the window runs from 1536 to 2048, and bat points 64 bytes
  // into it. An empty table on a boundary would give length 0, hence the minimum of 512.
  state->batWindowOffset = header.tableOffset / 512 * 512;
  uint64_t end =
      (header.tableOffset + static_cast<uint64_t>(state->batEntries) * 4 + 511) / 512 * 512;
  state->batWindowBytes = std::max<uint64_t>(end - state->batWindowOffset, 512);
  state->batWindow = static_cast<uint8_t *>(MustAligned(state->batWindowBytes));
  state->bat = state->batWindow + (header.tableOffset - state->batWindowOffset);
  memset(state->batWindow, 0, state->batWindowBytes);
  KestorError error = state->batEntries == 0
                          ? KESTOR_SUCCESS
                          : VhdReadAt(vpc->file.handle, state->batWindowBytes, false,
                                      state->batWindow, state->batWindowOffset);
  if (error != KESTOR_SUCCESS) {
    return {error, failed.reason};
  }
  if (!BlocksInsideFile(vpc)) {
    return {KESTOR_INVALIDDISK, "Block allocation table points outside the file."};
  }
  state->bitmaps = GTCache_Create(state->batEntries, state->bitmapBytes);
  return {KESTOR_SUCCESS, nullptr};
}

// state is null when the open failed before LoadTable or OPEN_NOIO skipped it. bat points into
// batWindow and is not freed separately.
void FreeState(VpcSparseState *state) {
  if (state == nullptr) {
    return;
  }
  GTCache_Destroy(state->bitmaps);
  Aligned_Free(state->batWindow);
  delete state->adding;
  delete state;
}

// Does not close the file; callers do that first. headers came from Util_MustMalloc and rawFooter
// from MustAligned, so each needs its own kind of free. The record goes last because vpc lies in
// it.
void FreeExtent(VpcSparseExtent *vpc) {
  FreeState(vpc->state);
  free(vpc->headers);
  Aligned_Free(vpc->rawFooter);
  delete vpc->lock;
  ExtentFreeRecord(&vpc->file.header);
}

// The record is allocated before the checks, so one block at the end can undo everything. The
// order of the checks matters: the headers supply block size and capacity, the file size supplies
// nextBlockSector, LayoutProblem bounds the table, and only then does LoadTable read it.
KestorError VpcSparseExtentOpen(const ExtentOpenParams *params, const char *text, const char *dir,
                                size_t callerAreaSize, CryptoDataKey *, ExtentHeader **out) {
  VhdFile file = {};
  const char *reason = "";
  KestorError error = VhdOpenFile(params, text, dir, kPrefix, &file, &reason);
  if (error != KESTOR_SUCCESS) {
    // Without a quoted name to show, the raw text is logged and the stage is given as parse.
    char *name = ExtentQuotedName(text);
    VhdLogOpenFailure(kPrefix, name != nullptr ? name : text, name != nullptr ? "open" : "parse",
                      error, reason);
    free(name);
    return error;
  }
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(VpcSparseExtent), callerAreaSize, &VpcSparseExtentInterface, params);
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  VhdAdoptFile(&vpc->file, &file);
  vpc->lock = new std::recursive_mutex;
  bool found = false;
  uint64_t size = 0;
  OpenFailure failure = {KESTOR_SUCCESS, nullptr};
  error = VpcSparseLoadHeaders(vpc->file.handle, &vpc->headers, &vpc->rawFooter, &found);
  if (error != KESTOR_SUCCESS || !found) {
    failure = {error != KESTOR_SUCCESS ? error : KESTOR_INVALIDDISK, "Failed to load header."};
  } else if (ObjLibError sizeError = ObjLib_GetSize(vpc->file.handle, &size);
             !ObjLib_IsSuccess(sizeError)) {
    failure = {Kestor_ObjLibErrorToKestor(sizeError), "Failed to determine file size."};
  } else if (VpcSparseIsSplit(vpc->file.handle)) {
    failure = {KESTOR_INVALIDDISK, "Failed to load header."};
  } else {
    // The sector where the trailing footer starts. Adding 1 makes a 511-byte footer count like one
    // of 512 bytes: sizes 2047 and 2048 both give 3. The subtraction cannot wrap, because
    // VpcSparseLoadHeaders has refused files shorter than the headers.
    vpc->nextBlockSector = (size + 1) / 512 - 1;
    vpc->capacity = vpc->headers->footer.currentSize / 512;
    const char *problem = LayoutProblem(vpc, size);
    if (problem != nullptr) {
      failure = {KESTOR_INVALIDDISK, problem};
    } else if ((params->flags & OPEN_NOIO) == 0) {
      // Under OPEN_NOIO the table is not read and state stays null, so anything that needs the
      // block table must not run on such an extent.
      failure = LoadTable(vpc);
    }
  }
  if (failure.error != KESTOR_SUCCESS) {
    VhdLogOpenFailure(kPrefix, vpc->file.fileName, "open", failure.error, failure.reason);
    VhdCloseFile(&vpc->file, kPrefix, "VpcSparseExtentOpen");
    FreeExtent(vpc);
    return failure.error;
  }
  if (params->numSectors == 0) {
    extent->params.numSectors = vpc->capacity;
  }
  *out = extent;
  return KESTOR_SUCCESS;
}

KestorError VpcSparseExtentClose(ExtentHeader *extent) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  KestorError result = VhdCloseFile(&vpc->file, kPrefix, "VpcSparseExtentClose");
  FreeExtent(vpc);
  return result;
}

KestorError VpcSparseExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  KestorError error = ExtentNewFileInfo(extent, vpc->file.fileName, EXTENT_TYPE_VPCSPARSE, out);
  // Both block sizes, 4096 and 1024 sectors, exceed 128, so grainSize comes out as 128 either way.
  if (error == KESTOR_SUCCESS) {
    (*out)->sectors = vpc->capacity;
    (*out)->grainSize = std::min<uint32_t>(vpc->headers->dynamic.blockSize / 512, 128);
  }
  return error;
}

// A differencing disk reports zeros for its geometry and sets hasParent. parentName can still be
// null, when the header holds no valid parent name, so it is hasParent that marks a child disk.
KestorError VpcSparseExtentGetGeometry(ExtentHeader *extent, LegacyInfo **info) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  std::lock_guard<std::recursive_mutex> guard(*vpc->lock);
  if (!VpcSparseIsDifferencing(vpc)) {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    VhdComputeCHS(vpc->capacity, &cylinders, &heads, &sectors);
    *info = LegacyGeometryNewSingleRoot(vpc->capacity, cylinders, heads, sectors);
    return KESTOR_SUCCESS;
  }
  *info = LegacyGeometryNewSingleRoot(vpc->capacity, 0, 0, 0);
  (*info)->hasParent = true;
  (*info)->parentName = VpcSparseGetParentPath(vpc);
  return KESTOR_SUCCESS;
}

KestorError VpcSparseExtentSetPerformanceHint(ExtentHeader *extent, uint32_t hint) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  // Hint 3 turns forced synchronous mode on and hint 2 turns it off; other values are accepted and
  // ignored.
  if (hint != 2 && hint != 3) {
    return KESTOR_SUCCESS;
  }
  VERIFY_BUG(50414, vpc->file.handle != 0);
  return Kestor_ObjLibErrorToKestor(ObjLib_ForceSyncMode(vpc->file.handle, hint == 3 ? 1 : 0));
}

KestorError VpcSparseExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  return VhdFileSizes(&VpcSparseOf(extent)->file, kPrefix, sizes);
}

KestorError VpcSparseExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  return VhdFileSpaceUsed(&VpcSparseOf(extent)->file, kPrefix, used);
}

/* A locator's path: even, at most 260 bytes, inside the file and its own data space, valid
 * UTF-16 little-endian; a new UTF-8 text, or NULL. */
char *VpcSparseReadLocator(VpcSparseExtent *vpc, const VhdParentLocator &locator) {
  uint32_t length = locator.dataLength;
  uint64_t size = 0;
  // The conditions run left to right: size is filled before dataOffset is compared with it, and
  // dataOffset is known to lie within the file before it is subtracted. dataSpace is counted in
  // sectors, so 1 allows 512 bytes and leaves 260 as the limit, while 0 admits only an empty path.
  if (length % 2 != 0 || length > kMaxLocatorBytes ||
      static_cast<uint64_t>(length) > static_cast<uint64_t>(locator.dataSpace) * 512 ||
      !ObjLib_IsSuccess(ObjLib_GetSize(vpc->file.handle, &size)) || locator.dataOffset > size ||
      length > size - locator.dataOffset) {
    return nullptr;
  }
  uint8_t buffer[kMaxLocatorBytes + 2] = {};
  if (length > 0 &&
      VhdReadAt(vpc->file.handle, length, false, buffer, locator.dataOffset) != KESTOR_SUCCESS) {
    return nullptr;
  }
  if (!Unicode_CheckBuffer(buffer, length, UNICODE_ENCODING_UTF16LE)) {
    return nullptr;
  }
  return Unicode_AllocWithLength(buffer, length, UNICODE_ENCODING_UTF16LE);
}

/* The header's parent name, up to its terminator inside its field; NULL when invalid or empty. */
char *UnicodeParentName(const VhdDynamicHeader &header) {
  const uint8_t *name = header.parentUnicodeName;
  size_t length = 0;
  // Moves in two-byte units and stops only when both bytes are zero, since a Latin letter has one
  // zero byte itself: A is 00 41. The bound is tested first, so a name that fills the field needs
  // no terminator.
  while (length < sizeof header.parentUnicodeName && (name[length] != 0 || name[length + 1] != 0)) {
    length += 2;
  }
  if (length == 0 ||
      !Unicode_CheckBuffer(name, static_cast<ptrdiff_t>(length), UNICODE_ENCODING_UTF16BE)) {
    return nullptr;
  }
  return Unicode_AllocWithLength(name, static_cast<ptrdiff_t>(length), UNICODE_ENCODING_UTF16BE);
}

}  // namespace

// Keeps two outcomes apart: an error means the file is too short or unreadable, while
// KESTOR_SUCCESS with *found false means it was read but is not a sparse VHD. The other outputs
// are set only when *found is true; the caller releases *headers with free and the raw footer with
// Aligned_Free. rawFooterOut may be null.
KestorError VpcSparseLoadHeaders(ObjLibHandle handle, VpcSparseHeaders **headers,
                                 uint8_t **rawFooterOut, bool *found) {
  *found = false;
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    return Kestor_ObjLibErrorToKestor(sizeError);
  }
  if (size < sizeof(VpcSparseHeaders)) {
    return KESTOR_INVAL;
  }
  auto *read = static_cast<VpcSparseHeaders *>(MustAligned(sizeof(VpcSparseHeaders)));
  KestorError error = VhdReadAt(handle, sizeof *read, false, read, 0);
  if (error != KESTOR_SUCCESS) {
    Aligned_Free(read);
    return error;
  }
  uint8_t *raw = nullptr;
  // Copied before the swap below, so this footer keeps the byte order of the disk.
  if (rawFooterOut != nullptr) {
    raw = static_cast<uint8_t *>(MustAligned(sizeof(VhdFooter)));
    memcpy(raw, &read->footer, sizeof(VhdFooter));
  }
  VhdByteSwapFooter(&read->footer);
  SwapDynamicHeader(&read->dynamic);
  bool recognised =
      IsSparseFooter(&read->footer) && memcmp(read->dynamic.cookie, VHD_DYNAMIC_COOKIE, 8) == 0;
  uint32_t blockSize = read->dynamic.blockSize;
  if (recognised && blockSize != kBlockSizeLarge && blockSize != kBlockSizeSmall) {
    LogInfo("%s: %x (%u) is not a valid block size \n", kPrefix, blockSize, blockSize);
    recognised = false;
  }
  if (!recognised) {
    Aligned_Free(read);
    Aligned_Free(raw);
    return KESTOR_SUCCESS;
  }
  *headers = static_cast<VpcSparseHeaders *>(Util_MustMalloc(sizeof *read));
  memcpy(*headers, read, sizeof *read);
  Aligned_Free(read);
  if (rawFooterOut != nullptr) {
    *rawFooterOut = raw;
  }
  *found = true;
  return KESTOR_SUCCESS;
}

// Judges by the end of the file, where an unsplit sparse VHD carries its second footer. A failed
// read also counts as split, so true does not prove that other pieces exist.
bool VpcSparseIsSplit(ObjLibHandle handle) {
  VhdFooter footer = {};
  uint64_t size = 0;
  if (VhdReadTrailingFooter(handle, &footer, &size) == KESTOR_SUCCESS && IsSparseFooter(&footer)) {
    return false;
  }
  LogInfo("%s: ERROR The VHD specified is a split file. Not supported\n", kPrefix);
  return true;
}

// Prefers a relative locator, joined to this extent's own directory, then an absolute one, then
// the header's name. Without a valid header name the answer is null and no locator is read. The
// first relative locator ends the search even if unreadable, so an absolute path counts only when
// it comes before it; among several such paths the last one read wins. The caller owns the text
// returned.
char *VpcSparseGetParentPath(VpcSparseExtent *vpc) {
  const VhdDynamicHeader &header = vpc->headers->dynamic;
  char *unicodeName = UnicodeParentName(header);
  if (unicodeName == nullptr) {
    return nullptr;
  }
  char *absolute = nullptr;
  char *answer = nullptr;
  for (const VhdParentLocator &locator : header.locators) {
    if (locator.code == VHD_LOCATOR_W2RU) {
      char *relative = VpcSparseReadLocator(vpc, locator);
      if (relative != nullptr) {
        char *dir = nullptr;
        char *base = nullptr;
        File_DirAndBase(vpc->file.fileName, &dir, &base);
        answer = File_JoinPath(dir, relative);
        free(dir);
        free(base);
        free(relative);
      }
      break;
    }
    if (locator.code == VHD_LOCATOR_W2KU) {
      char *path = VpcSparseReadLocator(vpc, locator);
      if (path == nullptr) {
        break;
      }
      free(absolute);
      absolute = path;
    }
  }
  // Moves the absolute path into answer and clears absolute, so the free that follows releases it
  // only when the relative path won.
  if (answer == nullptr) {
    answer = absolute;
    absolute = nullptr;
  }
  free(absolute);
  if (answer == nullptr) {
    return unicodeName;
  }
  free(unicodeName);
  return answer;
}

// Unlike the fixed format, this one supplies its own RWv as well as DoRWv, and it reports
// allocated chunks through its own function instead of the default.
const ExtentInterface VpcSparseExtentInterface = {
    .name = "vpcSparse",
    .Open = VpcSparseExtentOpen,
    .Close = VpcSparseExtentClose,
    .RWv = VpcSparseExtentRWv,
    .DoRWv = VpcSparseExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = VpcSparseExtentGetInfo,
    .SetInfo = VhdExtentSetFileName,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = KestorSuccessStub,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = VpcSparseExtentGetGeometry,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = VhdExtentFlush,
    .SetPerformanceHint = VpcSparseExtentSetPerformanceHint,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = VpcSparseExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = KestorSuccessStub,
    .GetSizes = VpcSparseExtentGetExtentSizes,
    .GetSpaceUsed = VpcSparseExtentGetSpaceUsed,
    .CloneFileCopy = KestorNotSupportedStub,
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

// Passes no raw footer pointer, so only headers needs freeing, and that is null when nothing was
// found. The split test comes last: it reads the file again and logs an error, which should happen
// only for files whose leading headers are already recognised.
bool VpcSparseExtentIsVpcSparse(ObjLibHandle handle) {
  VpcSparseHeaders *headers = nullptr;
  bool found = false;
  KestorError error = VpcSparseLoadHeaders(handle, &headers, nullptr, &found);
  free(headers);
  return error == KESTOR_SUCCESS && found && !VpcSparseIsSplit(handle);
}
