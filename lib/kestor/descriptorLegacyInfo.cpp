/*
 * The legacy information of older and foreign disks, copied into a descriptor record when one
 * is synthesised for them, and written back into their extents when such a record changes.
 */
#include <cstdlib>

#include "kestor/descriptorInt.h"
#include "kestor/extent.h"
#include "kestor/kestorMisc.h"
#include "kestor/legacyInfo.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

const char *const kGeometryKeys[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};

}  // namespace

// Fills the record from a disk's legacy block. The parent name is duplicated, so the record holds
// its own copy and `legacy` stays the caller's.
void DescriptorLegacyInfo2DescriptorInfo(DescriptorInfo *info, const LegacyInfo *legacy) {
  info->cid = legacy->cid;
  // A version of 0 is not stored. A record left without virtualHWVersion counts as incomplete in
  // DescriptorSetLegacyInfo, while a missing toolsVersion does not matter there.
  if (legacy->hwVersion != 0) {
    DDB_StoreF(info->ddb, "virtualHWVersion", "%d", static_cast<int32_t>(legacy->hwVersion));
  }
  if (legacy->toolsVersion != 0) {
    DDB_StoreF(info->ddb, "toolsVersion", "%d", static_cast<int32_t>(legacy->toolsVersion));
  }
  /* The number comes from the disk's own header: one outside the table names no adapter. */
  if (legacy->adapterType >= KESTOR_ADAPTER_IDE && legacy->adapterType < KESTOR_ADAPTER_NONE) {
    char *name = KestorAdapterTypeName(legacy->adapterType);
    DDB_Store(info->ddb, "adapterType", name);
    free(name);
  }
  free(info->parentFileNameHint);
  info->parentFileNameHint = nullptr;
  // One field holds the parent's CID for a child disk and the cylinder count for a base disk, so
  // this test must come before the field is read. A child gets no geometry entries.
  if (legacy->hasParent) {
    info->parentCid = legacy->parentCidOrCylinders;
    info->parentFileNameHint =
        Util_MustStrdup(legacy->parentName != nullptr ? legacy->parentName : "");
    LogInfo("KESTOR-DSCPTR:%s: parent = %s(%d)\n", "DescriptorLegacyInfo2DescriptorInfo",
            info->parentFileNameHint, static_cast<int32_t>(info->parentCid));
    return;
  }
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  const uint32_t geometry[] = {legacy->parentCidOrCylinders, legacy->heads, legacy->sectors};
  for (int i = 0; i < 3; i++) {
    DDB_StoreF(info->ddb, kGeometryKeys[i], "%d", static_cast<int32_t>(geometry[i]));
  }
}

// Builds one block from the record and hands the same block to each extent in list order. The
// record must have virtualHWVersion and, when it has no parent, all three geometry entries.
KestorError DescriptorSetLegacyInfo(DescriptorInfo *info, ExtentHeader *extents) {
  LegacyInfo legacy = {};
  legacy.members = static_cast<uint32_t>(info->numExtents);
  legacy.cid = info->cid;
  int32_t value = 0;
  legacy.toolsVersion =
      DDB_LookupInt(info->ddb, "toolsVersion", &value) ? static_cast<uint32_t>(value) : 0;
  bool complete = DDB_LookupInt(info->ddb, "virtualHWVersion", &value);
  legacy.hwVersion = complete ? static_cast<uint32_t>(value) : 0;
  char *adapter = DDB_Lookup(info->ddb, "adapterType");
  legacy.adapterType = adapter != nullptr ? KestorAdapterTypeFromName(adapter) : KESTOR_ADAPTER_NONE;
  free(adapter);
  // An empty hint counts as no parent. The name is borrowed from the record, not copied, so it
  // must stay in place until the loop over the extents ends.
  if (info->parentFileNameHint != nullptr && info->parentFileNameHint[0] != '\0') {
    legacy.hasParent = true;
    legacy.parentName = info->parentFileNameHint;
    legacy.parentCidOrCylinders = info->parentCid;
  } else {
    uint32_t *fields[] = {&legacy.parentCidOrCylinders, &legacy.heads, &legacy.sectors};
    for (int i = 0; i < 3; i++) {
      // The lookup stands left of the && so that it runs for each key even after an earlier one
      // was missing.
      complete = DDB_LookupInt(info->ddb, kGeometryKeys[i], &value) && complete;
      *fields[i] = static_cast<uint32_t>(value);
    }
  }
  // This check comes before the first extent is touched, so an incomplete record changes none of
  // them.
  if (!complete) {
    LogWarning("KESTOR-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
    return KESTOR_SUCCESS;
  }
  // The first failure ends the loop; extents before it have already taken the new information.
  for (ExtentHeader *extent = extents; extent != nullptr; extent = DescriptorNextExtent(extent)) {
    KestorError error = extent->interface->SetLegacyInfo(extent, &legacy);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-DSCPTR:SetLegacyInfo failed\n");
      return error;
    }
  }
  return KESTOR_SUCCESS;
}
