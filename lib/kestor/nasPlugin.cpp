/*
 * NAS offload plug-ins: loading them, finding the plug-in that claims a file system (through
 * the mapping), their statistics with the hourly report, and the error table of their answers.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kestor/kestorMiscDisk.h"
#include "kestor/nasPluginInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kNasLockRank = 0xf0005007;
constexpr MX_Rank kStartSessionLockRank = 0xff000000;
/* Names no file: no NAS plug-in is loaded in this system. */
const char kBuiltInPath[] = "|invalid|";

struct NasStats {
  KestorPluginNode *node;
  uint32_t reserveOk;
  uint32_t reserveFailed;
  uint32_t extStatsOk;     /* never counted */
  uint32_t extStatsFailed; /* never counted */
  uint32_t lazyOk;
  uint32_t fullOk;
  uint32_t dryRunOk;
  uint32_t lazyFailed;
  uint32_t fullFailed;
  uint32_t dryRunFailed;
};

struct NasState {
  bool loaded;
  uint32_t pluginCount;
  NasStats *stats;
  uint64_t reportedAtMs;
};

NasState nas;
std::atomic<uint32_t> mappingHits{0};
std::atomic<MXUserExclLock *> nasLockSlot{nullptr};
std::atomic<MXUserExclLock *> startSessionLockSlot{nullptr};
std::atomic<NasClockFn> clockFn{nullptr};
char *loadPath = nullptr; /* a test's; NULL: the built-in one */

MXUserExclLock *NasLock() {
  return MXUser_CreateSingletonExclLock(&nasLockSlot, "nasPluginLock", kNasLockRank);
}

MXUserExclLock *StartSessionLock() {
  return MXUser_CreateSingletonExclLock(&startSessionLockSlot, "nasPluginStartSessionLock",
                                        kStartSessionLockRank);
}

/* Under nasPluginLock: the records of the type-1 plug-ins, in iteration order. */
void MakeStats() {
  KestorPluginIter iter;
  uint32_t count = 0;
  for (KestorPluginNode *node = KestorPlugin_IterFirst(&iter, KESTOR_PLUGIN_TYPE_NAS);
       node != nullptr; node = KestorPlugin_IterNext(&iter)) {
    count++;
  }
  KestorPlugin_IterEnd(&iter, true);
  nas.pluginCount = count;
  nas.stats = static_cast<NasStats *>(Util_MustCalloc(count == 0 ? 1 : count, sizeof(NasStats)));
  uint32_t filled = 0;
  for (KestorPluginNode *node = KestorPlugin_IterFirst(&iter, KESTOR_PLUGIN_TYPE_NAS);
       node != nullptr; node = KestorPlugin_IterNext(&iter)) {
    if (filled == count) {
      LogInfo("KESTOR-PLUGIN :stats array-size[%d] is less than no of loaded  plugins\n",
              static_cast<int32_t>(count));
      break;
    }
    nas.stats[filled++].node = node;
  }
  KestorPlugin_IterEnd(&iter, true);
  nas.reportedAtMs = NasPlugin_NowMs();
}

/*
 * Session starts are serialised: a vendor's plug-in may not start two at once, and which ones
 * cannot is not the library's to know.
 */
uint32_t StartOn(const KestorPluginDescriptor *descriptor, const NasOffloadClaim *claim,
                 KestorPluginDiskInfo **handle) {
  MXUserExclHold hold(StartSessionLock());
  *handle = nullptr;
  return static_cast<uint32_t>(
      KestorPlugin_OpenSlot(descriptor)(reinterpret_cast<const char *>(claim), 0, handle));
}

/* Under nasPluginLock. */
void ReportStats() {
  uint64_t now = NasPlugin_NowMs();
  if (nas.stats == nullptr || now - nas.reportedAtMs < NAS_STATS_PERIOD_MS) {
    return;
  }
  for (uint32_t i = 0; i < nas.pluginCount; i++) {
    const NasStats &s = nas.stats[i];
    if (s.node == nullptr) {
      continue;
    }
    const char *name = s.node->descriptor->name;
    LogInfo(" TULKA-NAS :: %s: SUCCESSES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun "
            "[%u], Ext-stats [%u] \n",
            name, s.reserveOk, s.fullOk, s.lazyOk, s.dryRunOk, s.extStatsOk);
    LogInfo(" TULKA-NAS :: %s: FAILURES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun "
            "[%u], Ext-stats [%u] \n",
            name, s.reserveFailed, s.fullFailed, s.lazyFailed, s.dryRunFailed, s.extStatsFailed);
  }
  LogInfo(" TULKA-NAS :: NAS Mapping Used successfully for %u times\n", mappingHits.load());
  nas.reportedAtMs = now;
}

void CountOffload(KestorPluginNode *node, NasOffloadKind kind, uint32_t flags, bool ok) {
  MXUserExclHold hold(NasLock());
  for (uint32_t i = 0; nas.stats != nullptr && i < nas.pluginCount; i++) {
    NasStats &s = nas.stats[i];
    if (s.node != node) {
      continue;
    }
    if (kind == NAS_OFFLOAD_RESERVE) {
      (ok ? s.reserveOk : s.reserveFailed)++;
    } else {
      bool lazy = (flags & 0x1) != 0;
      (ok ? (lazy ? s.lazyOk : s.fullOk) : (lazy ? s.lazyFailed : s.fullFailed))++;
      if ((flags & 0x4) != 0) {
        (ok ? s.dryRunOk : s.dryRunFailed)++;
      }
    }
    break;
  }
  ReportStats();
}

/* Adds (bytes / 512) x weight / 100 to the caller's record. */
void OffloadProgress(NasOffloadProgress *block, uint64_t bytes) {
  block->doneBytes += bytes;
  auto *record = static_cast<KestorProgress *>(block->context.record);
  KestorProgressUpdate(record, bytes / 512 * block->context.weight / 100 * 512);
}

}  // namespace

void NasPlugin_SetClock(NasClockFn clock) {
  clockFn = clock;
}

uint64_t NasPlugin_NowMs() {
  NasClockFn clock = clockFn.load();
  if (clock != nullptr) {
    return clock();
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void NasPlugin_SetLoadPath(const char *path) {
  MXUserExclHold hold(NasLock());
  free(loadPath);
  loadPath = path != nullptr ? Util_MustStrdup(path) : nullptr;
}

uint32_t NasPlugin_Init() {
  MXUserExclHold hold(NasLock());
  if (!nas.loaded) {
    const char *path = loadPath != nullptr ? loadPath : kBuiltInPath;
    KestorError error = Kestor_LoadPlugins(path);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-PLUGIN : Could not load NAS plugin(s) from '%s': %s (%d).\n", path,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return 1;
    }
    nas.loaded = true;
    MakeStats();
  }
  /* Under nasPluginLock so that two first searches set up one mapping; its own lock is not
   * taken here. */
  NasMapping_Start();
  return 0;
}

uint32_t KestorNasPluginFindAndStartSession(const NasOffloadClaim *claim, uint32_t,
                                            NasPluginSession *session) {
  static const char kFn[] = "KestorNasPluginFindAndStartSession";
  *session = NasPluginSession{};
  uint32_t code = NasPlugin_Init();
  if (code != 0) {
    return code;
  }
  StartSessionLock();
  NasMapping_Age();
  char versionKey[16];
  Str_FormatTruncated(versionKey, sizeof versionKey, "ZRFSv%d",
                      static_cast<int32_t>(claim->fsVersion));
  const char *key = claim->fsId != nullptr ? claim->fsId : versionKey;
  if (strlen(key) > NAS_MAPPING_KEY_MAX) {
    LogInfo("KESTOR-PLUGIN : %s : file system key '%s' is longer than %u bytes.\n", kFn, key,
            static_cast<uint32_t>(NAS_MAPPING_KEY_MAX));
    return static_cast<uint32_t>(QEL_E_INVALID_ARG);
  }

  KestorPluginDiskInfo *handle = nullptr;
  NasMappingEntry *entry = NasMapping_Lookup(key);
  if (entry != nullptr) {
    mappingHits++;
    const KestorPluginDescriptor *descriptor = NasMapping_Descriptor(entry);
    if (descriptor == nullptr) {
      NasMapping_Unlock(entry);
      return static_cast<uint32_t>(QEL_E_NOT_SUPPORTED);
    }
    if (StartOn(descriptor, claim, &handle) == 0) {
      *session = {NasMapping_Node(entry), handle, descriptor};
      KestorPlugin_AddUsers(session->node, 1);
      NasMapping_Unlock(entry);
      return 0;
    }
    NasMapping_Unlock(entry);
    if (NasPluginDeleteMapping(key) != 0) {
      LogInfo("KESTOR-PLUGIN : %s : Failed to Delete NAS mapping for %s\n", kFn, key);
    }
  }

  KestorPluginIter iter;
  for (KestorPluginNode *node = KestorPlugin_IterFirst(&iter, KESTOR_PLUGIN_TYPE_NAS);
       node != nullptr; node = KestorPlugin_IterNext(&iter)) {
    if (StartOn(node->descriptor, claim, &handle) == 0) {
      KestorPlugin_IterEnd(&iter, false); /* the session keeps the reference */
      *session = {node, handle, node->descriptor};
      if (NasPluginAddMapping(key, node->descriptor, node) != 0) {
        LogInfo("KESTOR-PLUGIN : %s : NasPluginAddMapping failed\n", kFn);
      }
      return 0;
    }
  }
  KestorPlugin_IterEnd(&iter, true);
  NasPluginAddMapping(key, nullptr, nullptr);
  return static_cast<uint32_t>(QEL_E_NOT_SUPPORTED);
}

void KestorNasPluginEndSession(NasPluginSession *session) {
  if (session->descriptor == nullptr) {
    return;
  }
  session->descriptor->close(session->handle);
  KestorPlugin_AddUsers(session->node, -1);
  *session = NasPluginSession{};
}

KestorError NasPlugin_Offload(NasOffloadKind kind, const NasOffloadClaim *claim,
                              NasOffloadRequest *request, uint32_t flags, uint32_t weight,
                              KestorProgress *progress) {
  const char *what = kind == NAS_OFFLOAD_CLONE ? "CLONE" : "RESERVE SPACE";
  const char *path = kind == NAS_OFFLOAD_CLONE ? request->destination : request->source;
  NasPluginSession session;
  uint32_t code = KestorNasPluginFindAndStartSession(claim, 0, &session);
  if (code == 0) {
    NasOffloadProgress block = {{progress, weight},
                                progress != nullptr ? progress->total * 512 : 0,
                                0,
                                OffloadProgress};
    uint32_t result = 0;
    memcpy(request->tag, kind == NAS_OFFLOAD_CLONE ? NAS_OFFLOAD_TAG_CLONE
                                                   : NAS_OFFLOAD_TAG_RESERVE,
           sizeof request->tag);
    request->progress = &block;
    request->result = &result;
    QelError sent = session.descriptor->readWrite(
        session.handle, false, 0, 0, reinterpret_cast<uint8_t *>(request), nullptr, nullptr);
    /* A request the plug-in could not take is no success, whatever the result field says. */
    code = sent != 0 ? static_cast<uint32_t>(sent) : result;
    LogInfo("TULKA-NAS [%s : %s] : %s [%s] %s.\n", session.descriptor->name, claim->fsType, what,
            path, code == 0 ? "succeeded" : "failed");
    CountOffload(session.node, kind, flags, code == 0);
    request->progress = nullptr;
    request->result = nullptr;
  } else if (code != static_cast<uint32_t>(QEL_E_NOT_SUPPORTED) && nas.pluginCount >= 2) {
    LogInfo("TULKA-NAS [%s] : %s - Claim [%s] failed (%s)\n", claim->fsType, what, path,
            QelErrTable_LocalizedText(static_cast<uint16_t>(code)));
  }
  KestorNasPluginEndSession(&session);
  return Kestor_NasErrorToKestor(code);
}

void NasPlugin_Shutdown() {
  NasMapping_Shutdown();
  /* The registry's nodes go with the library's exit: the records that name them go first. */
  MXUserExclHold hold(NasLock());
  free(nas.stats);
  nas = NasState{};
}

KestorError Kestor_NasErrorToKestor(QelError error) {
  switch (error) {
    case QEL_E_INVALID_ARG:
      return KESTOR_INVAL;
    case QEL_E_FILE_NOT_FOUND:
    case QEL_E_OBJECT_NOT_FOUND:
      return KESTOR_FILENOTFOUND;
    case QEL_E_OBJECT_IS_BUSY:
      return KESTOR_BUSY;
    case QEL_E_NOT_SUPPORTED:
      return KESTOR_NOTSUPPORTED;
    case QEL_E_DISK_FULL:
      return KESTOR_NOSPACE;
    case QEL_E_CANCELLED:
      return KESTOR_CANCELLED;
    case QEL_E_FILE_READ_ONLY:
      return KESTOR_OPENRDONLY;
    case QEL_E_FILE_ALREADY_EXISTS:
      return KESTOR_FILEEXISTS;
    case QEL_E_FILE_ACCESS_ERROR:
      return KESTOR_FILENOPERMISSION;
    case QEL_E_FILE_TOO_BIG:
      return KESTOR_TOOBIGFORFS;
    case QEL_E_FILE_NAME_INVALID:
      return KESTOR_NAMETOOLONG;
    case QEL_E_SNAPSHOT_MAXSNAPSHOTS:
      return Kestor_ComposeError(KESTOR_SNAPSHOT, KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS);
    case QEL_E_SNAPSHOT_HIERARCHY_TOODEEP:
      return Kestor_ComposeError(KESTOR_SNAPSHOT, KESTOR_SNAPSHOT_TOOMANY_LEVELS);
    default:
      return Kestor_PluginErrorToKestor(error);
  }
}
