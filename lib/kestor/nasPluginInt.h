/*
 * What the NAS offload sources share: the clock of ageing and statistics, the mapping's own
 * calls, and the offload of a request once both file systems are known. Tests set the load path
 * and the clock here.
 */
#pragma once

#include <cstdint>

#include "kestor/nasPlugin.h"

/* Milliseconds of the wall clock; a test may put its own in place (NULL: the real one). */
using NasClockFn = uint64_t (*)();
void NasPlugin_SetClock(NasClockFn clock);
uint64_t NasPlugin_NowMs();
/* Where the plug-ins load from: "|invalid|" unless a test names another (NULL: that again). */
void NasPlugin_SetLoadPath(const char *path);

/* The file system of a path as a claim; false when it cannot be told. Tests put their own in
 * place of the platform's, which can never tell (NULL: the platform's again). */
using NasFsQueryFn = bool (*)(const char *path, NasOffloadClaim *claim);
void NasPlugin_SetFsQuery(NasFsQueryFn query);

constexpr uint64_t NAS_AGEING_PERIOD_MS = 1200 * 1000;
constexpr uint64_t NAS_STATS_PERIOD_MS = 3600 * 1000;

struct NasMappingEntry;

/* Sets the mapping up when it is not (state 0). */
void NasMapping_Start();
/* Marks every entry without a plug-in stale when a period has passed since the last pass. */
void NasMapping_Age();
/* The live entry of the key, read-locked and made the most recently used, or NULL. */
NasMappingEntry *NasMapping_Lookup(const char *key);
const KestorPluginDescriptor *NasMapping_Descriptor(const NasMappingEntry *entry);
KestorPluginNode *NasMapping_Node(const NasMappingEntry *entry);
void NasMapping_Unlock(NasMappingEntry *entry);
void NasMapping_Shutdown();

/* The kinds of offload that the statistics count. */
enum NasOffloadKind : uint32_t {
  NAS_OFFLOAD_RESERVE,
  NAS_OFFLOAD_CLONE,
};

/*
 * Sends one request for the destination's claim: a session, the request, its log line and
 * statistics, the session's end. `flags` are the clone's (0 for a reservation).
 */
KestorError NasPlugin_Offload(NasOffloadKind kind, const NasOffloadClaim *claim,
                              NasOffloadRequest *request, uint32_t flags, uint32_t weight,
                              KestorProgress *progress);

/* Kestor_NasPluginReserveSpace; *reserved says that a plug-in reserved the file's space (false
 * also on success when the file system needs no reservation). */
KestorError NasPlugin_ReserveSpace(const char *path, uint32_t weight, KestorProgress *progress,
                                   bool *reserved);
