/*
 * The legacy information record: what older and foreign extent formats (legacy sparse, VHDX,
 * VPC, Parallels, NBD) report of a disk through their GetLegacyInfo and accept through their
 * SetLegacyInfo, in place of a descriptor. A record made by GetLegacyInfo belongs to its caller,
 * who frees it with KestorFreeLegacyInfo; parentName is owned by the record.
 */
#pragma once

#include <cstdint>

struct LegacyInfo {
  uint32_t members;     /* member files of the disk */
  uint32_t memberIndex; /* 0 for the first member */
  uint64_t capacity;    /* sectors of the disk */
  uint64_t memberSize;  /* sectors per member file */
  uint32_t cid;
  uint32_t toolsVersion; /* 0 when unknown */
  uint32_t hwVersion;    /* 0 when unknown */
  uint32_t adapterType;  /* KESTOR_ADAPTER_*; KESTOR_ADAPTER_NONE for none */
  bool hasParent;
  uint32_t parentCidOrCylinders; /* the parent's CID with a parent, else the cylinders */
  uint32_t heads;                /* without a parent */
  char *parentName;              /* with a parent: its file name */
  uint32_t sectors;              /* without a parent: sectors per track */
};

/* Frees the record and its parent name; NULL is allowed. */
void KestorFreeLegacyInfo(LegacyInfo *info);
