/*
 * THIRDPARTY extents: a disk or volume inside another vendor's backup image, read through the
 * bridge of its kind (v2iutil). Never written: a writable open is refused before any library is
 * loaded. The extent text is the image name (optionally quoted), optionally followed by a line
 * feed and the image's password; the password is wiped from the text at once and reaches the
 * bridge in UTF-16 only, for the open alone.
 */
#include <cstdlib>
#include <cstring>

#include "file/fileIO.h"
#include "kestor/descriptor.h"
#include "kestor/diskLink.h"
#include "kestor/extentTables.h"
#include "kestor/kestorMisc.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "public/verify.h"
#include "unicode/unicode.h"
#include "v2iutil/v2iutil.h"
#include "win32/win32Path.h"

#include "win32/winCrtPoison.h"

namespace {

struct ThirdPartyExtent {
  ExtentHeader header;
  ThirdPartyBridgeContext context;
  char16_t name[THIRDPARTY_NAME_UNITS];
  ThirdPartyImageInfo info;
  void *handle;
  ThirdPartyBridge bridge;
};

ThirdPartyExtent *ThirdPartyOf(ExtentHeader *extent) {
  return reinterpret_cast<ThirdPartyExtent *>(extent);
}

KestorError ImageError(uint32_t sub) {
  return Kestor_ComposeError(KESTOR_THIRDPARTY, sub);
}

/*
 * Splits the text into the image name (a new text, without its quotes) and the password in
 * UTF-16 (a new text, NULL without one); the password bytes of the text are zeroed either way.
 * False when the password cannot be converted.
 */
bool SplitText(char *text, char **name, char16_t **password) {
  char *newline = std::strchr(text, '\n');
  *password = nullptr;
  bool converted = true;
  if (newline != nullptr) {
    char *secret = newline + 1;
    converted = Unicode_CheckBuffer(secret, -1, UNICODE_ENCODING_UTF8) &&
                (*password = Unicode_ToUtf16(secret)) != nullptr;
    Util_Zero(secret, std::strlen(secret));
    *newline = '\0';
  }
  size_t length = std::strlen(text);
  if (text[0] == '"' && length >= 2) {
    *name = Util_MustStrndup(text + 1, length - 2);
  } else {
    *name = Util_MustStrdup(text);
  }
  return converted;
}

/* A name with ".." or "\.\" in canonical form, through shlwapi loaded for the call. */
bool Canonicalize(char16_t *name) {
  std::u16string text = name;
  if (text.find(u"..") == std::u16string::npos && text.find(u"\\.\\") == std::u16string::npos) {
    return true;
  }
  HMODULE shlwapi = Win32U_LoadLibrary("shlwapi.dll");
  auto canonicalize = shlwapi == nullptr ? nullptr
                                         : reinterpret_cast<BOOL (*)(char16_t *, const char16_t *)>(
                                               GetProcAddress(shlwapi, "PathCanonicalizeW"));
  char16_t out[MAX_PATH] = {};
  bool done = canonicalize != nullptr && canonicalize(out, name) != FALSE;
  if (done) {
    std::memcpy(name, out, sizeof out);
  }
  if (shlwapi != nullptr) {
    FreeLibrary(shlwapi);
  }
  return done;
}

/* Steps 3 and 4 of the open: the bridge's calls, the record filled on success. */
uint32_t OpenImage(const char *name, const char *dir, const char16_t *password,
                   ThirdPartyExtent *image) {
  const ThirdPartyBridge *bridge = ThirdPartyImage_Bridge(ThirdPartyImage_Kind(name));
  if (bridge == nullptr) {
    return V2I_NOT_IMPLEMENTED;
  }
  if (!bridge->PrepareName(name, dir, image->name, THIRDPARTY_NAME_UNITS) ||
      !Canonicalize(image->name)) {
    return V2I_CHARSET;
  }
  uint32_t result = bridge->Init(&image->context);
  if (result != V2I_SUCCESS) {
    return result;
  }
  image->handle = bridge->Open(&image->context, image->name, password != nullptr ? password : u"");
  if (!bridge->IsValid(image->handle)) {
    bridge->Exit(&image->context);
    return V2I_V2ILIB;
  }
  if (!bridge->GetInfo(&image->context, image->handle, &image->info)) {
    bridge->Close(&image->context, image->handle);
    bridge->Exit(&image->context);
    return V2I_V2ILIB;
  }
  image->bridge = *bridge;
  return V2I_SUCCESS;
}

KestorError ThirdPartyExtentOpen(const ExtentOpenParams *params, const char *text, const char *dir,
                                 size_t callerAreaSize, CryptoDataKey *, ExtentHeader **out) {
  if ((KestorOpenFlagsToObjFlags(params->flags) & FILEIO_OPEN_ACCESS_WRITE) != 0) {
    return ImageError(V2I_NO_WRITE);
  }
  // The text is the opener's own copy: its password is zeroed in place.
  char *name = nullptr;
  char16_t *password = nullptr;
  bool converted = SplitText(const_cast<char *>(text), &name, &password);
  uint32_t result = V2I_CHARSET;
  ExtentHeader *extent = ExtentAllocRecord(sizeof(ThirdPartyExtent), callerAreaSize,
                                           &ThirdPartyExtentInterface, params);
  if (converted) {
    result = OpenImage(name, dir, password, ThirdPartyOf(extent));
  }
  ThirdPartyWipeWide(password);
  free(name);
  if (result != V2I_SUCCESS) {
    ExtentFreeRecord(extent);
    return ImageError(result);
  }
  *out = extent;
  return KESTOR_SUCCESS;
}

KestorError ThirdPartyExtentClose(ExtentHeader *extent) {
  ThirdPartyExtent *image = ThirdPartyOf(extent);
  image->bridge.Close(&image->context, image->handle);
  image->bridge.Exit(&image->context);
  ExtentFreeRecord(extent);
  return KESTOR_SUCCESS;
}

KestorError ThirdPartyExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *range,
                                  KestorCompletion *completion, uint32_t) {
  VERIFY(range->read);
  ThirdPartyExtent *image = ThirdPartyOf(extent);
  auto sector = static_cast<uint64_t>(range->startSector);
  KestorError error = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < range->numEntries && error == KESTOR_SUCCESS; i++) {
    const IOVecEntry &entry = range->entries[i];
    VERIFY(entry.len % 512 == 0);
    uint64_t end = sector + entry.len / 512;
    if (!image->bridge.Read(&image->context, &image->handle, sector, end, entry.base)) {
      error = ImageError(V2I_V2ILIB);
    }
    sector = end;
  }
  DiskLinkCompleteBytes(completion, range->numBytes, error);
  return KESTOR_ASYNC;
}

/* The prepared name in UTF-8, a new text. */
char *NarrowName(const ThirdPartyExtent *image) {
  return Util_MustStrdup(ThirdPartyNarrow(image->name).c_str());
}

KestorError ThirdPartyExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  ThirdPartyExtent *image = ThirdPartyOf(extent);
  char *name = NarrowName(image);
  KestorError error = ExtentNewFileInfo(extent, name, EXTENT_TYPE_THIRDPARTY, out);
  free(name);
  if (error == KESTOR_SUCCESS) {
    (*out)->sectors = image->info.capacity;
  }
  return error;
}

KestorError ThirdPartyExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  ThirdPartyExtent *image = ThirdPartyOf(extent);
  used->fileName = NarrowName(image);
  used->bytes = image->info.sectorsInUse * 512;
  return KESTOR_SUCCESS;
}

}  // namespace

const ExtentInterface ThirdPartyExtentInterface = {
    .name = "v2i",
    .Open = ThirdPartyExtentOpen,
    .Close = ThirdPartyExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = ThirdPartyExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = ThirdPartyExtentGetInfo,
    .SetInfo = KestorSuccessStub,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = KestorSuccessStub,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = ExtentGetLegacyInfoNotReached,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = ExtentNotSupportedWait,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = KestorSuccessStub,
    .GetSizes = nullptr,
    .GetSpaceUsed = ThirdPartyExtentGetSpaceUsed,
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
