/*
 * Splits a clone into two layers: the outer function owns the library session and the source
 * handle, the inner one checks the names, builds the parameters and runs the copy. Failures are
 * printed where they occur and travel up only as a status, so an opened source is closed and a
 * started library stopped whatever the inner layer returns.
 */
#include "host/cloneDisk.h"

#include <cstdio>
#include <string>

#include "host/openDisk.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestor.h"
#include "kestor/kestorClone.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"

namespace QelKestorHost {

namespace {

/* A line for each further tenth of the clone. */
bool PrintProgress(void *data, uint64_t done, uint64_t total, uint64_t) {
  uint64_t *printedTenth = static_cast<uint64_t *>(data);
  // Integer division yields 0 to 10: 2500 of 10000 sectors gives 2, and the next line waits for
  // sector 3000. An empty disk counts as 10, which also avoids dividing by zero.
  uint64_t tenth = total != 0 ? done * 10 / total : 10;
  if (tenth != *printedTenth) {
    std::printf("  cloned %llu of %llu sectors (%llu%%)\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(total != 0 ? done * 100 / total : 100));
    *printedTenth = tenth;
  }
  return true;
}

int Clone(KestorHandle *handle, const std::string &dest, const std::string &createType,
          const std::string &adapter) {
  int32_t type = KestorCreateTypeFromName(createType.c_str());
  uint32_t adapterType = adapter.empty() ? 0 : KestorAdapterTypeFromName(adapter.c_str());
  // An empty adapter also leaves adapterType at 0, so 0 means an unknown name only when a name was
  // given.
  if (type < 1 || type >= KESTOR_CREATETYPE_COUNT || (!adapter.empty() && adapterType == 0)) {
    std::printf("FAILED: unknown create type or adapter: '%s' '%s'\n", createType.c_str(),
                adapter.c_str());
    return 1;
  }
  KestorCreateParam params;
  KestorError error =
      Kestor_MakeCloneCreateParams(handle, 1, dest.c_str(), 0, 0, 0, nullptr, &params);
  if (error != KESTOR_SUCCESS) {
    std::printf("FAILED: clone parameters: %s\n", Kestor_ErrorText(error));
    return 1;
  }
  // These overrides must follow the call that fills params, whose adapter stays when none was
  // asked for.
  params.createType = static_cast<uint32_t>(type);
  params.adapterType = adapter.empty() ? params.adapterType : adapterType;
  // Starting at 0 keeps the callback silent until the first full tenth.
  uint64_t printedTenth = 0;
  error = Kestor_Clone(handle, &params, PrintProgress, &printedTenth, 0);
  if (error != KESTOR_SUCCESS) {
    std::printf("FAILED: cloning to %s: %s\n", dest.c_str(), Kestor_ErrorText(error));
    return 1;
  }
  std::printf("cloned to %s (%s)\n", dest.c_str(), createType.c_str());
  return 0;
}

}  // namespace

int CloneDisk(const std::string &source, const std::string &dest, const std::string &createType,
              const std::string &adapter) {
  if (!Kestor_InitLibrary()) {
    std::printf("FAILED: starting the disk library\n");
    return 1;
  }
  const std::string name = LibraryPath(source);
  KestorHandle *handle = nullptr;
  KestorError error =
      Kestor_OpenByPath(name.c_str(), OPEN_RDONLY | OPEN_LOCK | DISKCHAIN_OPEN_PARENTS, 0, &handle);
  int status = 1;
  if (error != KESTOR_SUCCESS) {
    std::printf("FAILED: opening %s: %s\n", name.c_str(), Kestor_ErrorText(error));
  } else {
    status = Clone(handle, LibraryPath(dest), createType, adapter);
    error = Kestor_CloseHandle(handle);
    // A failed close makes the status 1 even after a completed clone.
    if (error != KESTOR_SUCCESS) {
      std::printf("FAILED: closing %s: %s\n", name.c_str(), Kestor_ErrorText(error));
      status = 1;
    }
  }
  Kestor_Exit();
  return status;
}

}  // namespace QelKestorHost
