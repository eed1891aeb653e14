/*
 * The legacy information record of extent slots 20 and 21: the members, geometry, adapter and
 * versions that formats without a descriptor report, from which the descriptor layer builds one,
 * and which it hands back to be kept in the format's own header. A record from GetLegacyInfo is
 * the caller's, freed with KestorFreeLegacyInfo; parentName is owned by the record.
 */
#pragma once

#include <cstdint>

struct LegacyInfo {
  uint32_t members;     /* member files of the disk */
  uint32_t memberIndex; /* 0 for the first member */
  uint64_t capacity;    /* sectors of the disk */
  uint64_t memberSize;  /* sectors per member file */
  uint32_t cid;         /* content ID (the generation of legacy sparse members) */
  uint32_t toolsVersion; /* 0 when unknown */
  uint32_t hwVersion;    /* 0 when unknown */
  uint32_t adapterType;  /* KESTOR_ADAPTER_*; KESTOR_ADAPTER_NONE for none */
  bool hasParent;
  uint32_t parentCidOrCylinders; /* the parent's CID with a parent, else the cylinders */
  uint32_t heads;                /* without a parent */
  char *parentName;              /* with a parent: its file name */
  uint32_t sectors;              /* without a parent: sectors per track */
};

/*
 * A new record for a disk that is one root member of `capacity` sectors with the given geometry:
 * member 0 of 1, generation 1, tools version 1, hardware version 13, a SCSI adapter.
 */
LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors);
/* Frees a record and its parent name; NULL is allowed. */
void KestorFreeLegacyInfo(LegacyInfo *info);
