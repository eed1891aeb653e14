/* The test NAS offload plug-in: claims the file systems a test names, records its requests. */
#include "support/testNasPlugin.h"

#include <cstring>

#include "support/testPluginExports.h"

namespace {

TestNasPluginSettings settings;

/* A session is the claim's index, kept in a heap cell so that a handle is never NULL. */
struct Session {
  uint32_t claim;
};

bool Claims(const NasOffloadClaim *claim, uint32_t *index) {
  const char *name = claim->fsId != nullptr ? claim->fsId : claim->fsType;
  for (uint32_t i = 0; i < kTestNasClaims && settings.claims[i] != nullptr; i++) {
    if (name != nullptr && strcmp(settings.claims[i], name) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

QelError StartSession(const char *rest, uint32_t, KestorPluginDiskInfo **out) {
  settings.startCalls++;
  uint32_t index = 0;
  if (!Claims(reinterpret_cast<const NasOffloadClaim *>(rest), &index)) {
    return QEL_E_NOT_SUPPORTED;
  }
  settings.openSessions++;
  *out = reinterpret_cast<KestorPluginDiskInfo *>(new Session{index});
  return QEL_OK;
}

QelError EndSession(KestorPluginDiskInfo *handle) {
  settings.openSessions--;
  delete reinterpret_cast<Session *>(handle);
  return QEL_OK;
}

void CopyPath(char *to, const char *from) {
  strncpy(to, from != nullptr ? from : "", kTestNasPathBytes - 1);
  to[kTestNasPathBytes - 1] = '\0';
}

QelError Execute(KestorPluginDiskInfo *, bool, uint64_t, uint64_t, uint8_t *buffer,
                 KestorPluginCompletion, void *) {
  auto *request = reinterpret_cast<NasOffloadRequest *>(buffer);
  settings.requests++;
  memcpy(settings.lastTag, request->tag, 4);
  settings.lastTag[4] = '\0';
  CopyPath(settings.lastSource, request->source);
  bool clone = memcmp(request->tag, NAS_OFFLOAD_TAG_CLONE, 4) == 0;
  CopyPath(settings.lastDestination, clone ? request->destination : nullptr);
  settings.lastMode = clone ? request->mode : 0;
  settings.lastHadSourceFs = clone && request->sourceFs != nullptr;
  if (settings.progressBytes != 0) {
    request->progress->progress(request->progress, settings.progressBytes);
  }
  *request->result = static_cast<uint32_t>(settings.requestResult);
  return QEL_OK;
}

/* The registry takes no type-1 plug-in without this slot; no offload calls it. */
QelError PrintablePath(const char *, char *, uint64_t, uint64_t *) {
  return QEL_E_NOT_SUPPORTED;
}

struct Defaults {
  Defaults() {
    settings.descriptor = KestorPluginDescriptor{
        .version = 1,
        .active = 0,
        .type = 1,
        .name = "tnas",
        .init = nullptr,
        .exit = nullptr,
        .open = StartSession,
        .close = EndSession,
        .readWrite = Execute,
        .printablePath = PrintablePath,
        .wait = nullptr,
        .getMetadataKeys = nullptr,
        .readMetadata = nullptr,
        .writeMetadata = nullptr,
        .setGeometry = nullptr,
    };
    settings.list[0] = &settings.descriptor;
  }
} defaults;

}  // namespace

TEST_PLUGIN_EXPORTS(TestNasPluginSettings, TestNasPlugin_Settings, settings);
