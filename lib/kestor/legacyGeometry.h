/*
 * The legacy information record of extent slots 20 and 21: the geometry, adapter and versions
 * that formats without a descriptor report, from which the descriptor layer builds one. A record
 * from GetLegacyInfo is the caller's, freed with KestorFreeLegacyInfo.
 */
#pragma once

#include <cstdint>

struct LegacyInfo {
  uint32_t members;     /* member files of the disk */
  uint32_t memberIndex; /* 0 for the first */
  uint64_t capacity;    /* sectors of the whole disk */
  uint64_t memberSize;  /* sectors per member */
  uint32_t cid;         /* content ID (the generation of legacy sparse members) */
  uint32_t toolsVersion;
  uint32_t hwVersion;
  uint32_t adapterType; /* KESTOR_ADAPTER_* */
  bool hasParent;
  uint32_t parentCid;   /* with a parent */
  char *parentName;     /* with a parent: owned */
  uint32_t cylinders;   /* without a parent */
  uint32_t heads;
  uint32_t sectors;
};

/*
 * A new record for a disk that is one root member of `capacity` sectors with the given geometry:
 * member 0 of 1, generation 1, tools version 1, hardware version 13, a SCSI adapter.
 */
LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors);
/* Frees a record and its parent name; NULL is allowed. */
void KestorFreeLegacyInfo(LegacyInfo *info);
