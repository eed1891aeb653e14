/*
 * Plug-in extents: I/O, close and flush forwarded to the plug-in's descriptor, and the "plugin"
 * table. The plug-in's host error codes become PLUGIN errors (Kestor_PluginErrorToKestor).
 */
#include "kestor/pluginExtentInt.h"

#include <cstdlib>
#include <cstring>

#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr QelError kPluginOutOfMemory = 2;
constexpr QelError kPluginDiskInval = 16000;
constexpr QelError kPluginAsync = 25000;
constexpr uint32_t kPluginCreateType = 25;

/*
 * One request handed to the plug-in. With several entries the plug-in works on `bounce`, which
 * lives until the request ends: a read's data reaches the entries only then.
 */
struct PluginRequest {
  PluginExtent *extent;
  KestorCompletion *completion;
  uint64_t bytes;
  uint8_t *bounce; /* NULL for one entry */
  IOVec *vec;      /* with a bounce buffer: the entries the read scatters into */
};

PluginExtent *PluginOf(ExtentHeader *extent) {
  return reinterpret_cast<PluginExtent *>(extent);
}

/* Ends a request: a read's bounce buffer goes to the entries, then its bytes complete. */
void FinishRequest(PluginRequest *request, QelError result) {
  if (request->bounce != nullptr) {
    if (result == 0 && request->vec->read) {
      IOVec_ScatterFromBuf(request->bounce, request->bytes, request->vec->entries,
                           request->vec->numEntries);
    }
    free(request->bounce);
    IOVec_Release(request->vec);
  }
  KestorCompletion *completion = request->completion;
  uint64_t bytes = request->bytes;
  free(request);
  DiskLinkCompleteBytes(completion, bytes, Kestor_PluginErrorToKestor(result));
}

/*
 * The plug-in's completion of a request it left running. It completes the request's own bytes:
 * the record may also wait for other pieces of the same disk request.
 */
void PluginExtentDone(void *data, QelError result) {
  auto *request = static_cast<PluginRequest *>(data);
  PluginExtent *plugin = request->extent;
  /* Counted off first: the completion may end the extent's last use. */
  plugin->inFlight.fetch_sub(1);
  FinishRequest(request, result);
}

KestorError PluginExtentClose(ExtentHeader *extent) {
  PluginUri *uri = PluginOf(extent)->uri;
  QelError result = uri->node->descriptor->close(uri->info);
  uri->info = nullptr;
  if (PluginOf(extent)->ownsUri) {
    PluginUri_Close(uri);
  }
  ExtentFreeRecord(extent);
  return Kestor_PluginErrorToKestor(result);
}

KestorError PluginExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *range,
                              KestorCompletion *completion, uint32_t) {
  PluginExtent *plugin = PluginOf(extent);
  if (range->numEntries == 0) {
    return KESTOR_SUCCESS;
  }
  for (uint32_t i = 0; i < range->numEntries; i++) {
    if (range->entries[i].len % 512 != 0) {
      return Kestor_PluginErrorToKestor(kPluginDiskInval);
    }
  }
  auto *request = static_cast<PluginRequest *>(Util_MustCalloc(1, sizeof(PluginRequest)));
  request->extent = plugin;
  request->completion = completion;
  request->bytes = range->numBytes;
  uint8_t *buffer = static_cast<uint8_t *>(range->entries[0].base);
  if (range->numEntries > 1) {
    request->bounce = static_cast<uint8_t *>(calloc(1, range->numBytes));
    if (request->bounce == nullptr) {
      free(request);
      return Kestor_PluginErrorToKestor(kPluginOutOfMemory);
    }
    if (!range->read) {
      IOVec_GatherToBuf(range->entries, range->numEntries, request->bounce, range->numBytes);
    }
    request->vec = IOVec_Clone(range);
    buffer = request->bounce;
  }
  plugin->inFlight.fetch_add(1);
  PluginUri *uri = plugin->uri;
  QelError result = uri->node->descriptor->readWrite(
      uri->info, range->read, static_cast<uint64_t>(range->startSector), range->numBytes / 512,
      buffer, PluginExtentDone, request);
  if (result != kPluginAsync) {
    /* Finished in the call: the plug-in will not call back. */
    plugin->inFlight.fetch_sub(1);
    FinishRequest(request, result);
  }
  return KESTOR_ASYNC;
}

KestorError PluginExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  return ExtentNewFileInfo(extent, PluginOf(extent)->uri->rest, EXTENT_TYPE_PLUGIN, out);
}

/*
 * The slot reports only whether there was I/O to wait for; a failed wait is kept for the next
 * sync, so that it is not lost.
 */
bool PluginExtentFlush(ExtentHeader *extent) {
  PluginExtent *plugin = PluginOf(extent);
  bool waited = plugin->inFlight.load() != 0;
  PluginUri *uri = plugin->uri;
  if (uri->node->descriptor->wait != nullptr) {
    KestorError error = Kestor_PluginErrorToKestor(uri->node->descriptor->wait(uri->info));
    if (error != KESTOR_SUCCESS) {
      plugin->waitError = error;
    }
  }
  return waited;
}

KestorError PluginExtentSync(ExtentHeader *extent) {
  PluginExtent *plugin = PluginOf(extent);
  KestorError error = plugin->waitError;
  plugin->waitError = KESTOR_SUCCESS;
  return error;
}

KestorError PluginExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  used->fileName = Util_MustStrdup(PluginOf(extent)->uri->rest);
  used->bytes = extent->params.numSectors * 512;
  return KESTOR_SUCCESS;
}

}  // namespace

ExtentHeader *PluginExtentNew(PluginUri *uri, uint32_t openFlags, size_t callerAreaSize) {
  ExtentOpenParams params = {openFlags, DESCRIPTOR_ACCESS_RW, 0, uri->info->capacitySectors,
                             kPluginCreateType};
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(PluginExtent), callerAreaSize, &PluginExtentInterface, &params);
  PluginExtent *plugin = PluginOf(extent);
  extent->context = uri;
  plugin->uri = uri;
  plugin->inFlight.store(0);
  plugin->waitError = KESTOR_SUCCESS;
  return extent;
}

const ExtentInterface PluginExtentInterface = {
    .name = "plugin",
    .Open = ExtentOpenNotReached,
    .Close = PluginExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = PluginExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = PluginExtentGetInfo,
    .SetInfo = KestorSuccessStub,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = DefaultExtentCheck,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = ExtentGetLegacyInfoNotReached,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = PluginExtentFlush,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = PluginExtentSync,
    .GetSizes = nullptr,
    .GetSpaceUsed = PluginExtentGetSpaceUsed,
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
