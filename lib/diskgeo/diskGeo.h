/*
 * Disk geometry: the cylinder/head/sector triple that a virtual adapter reports for a disk of a
 * given capacity (in 512-byte sectors). One rule for IDE and one for every other adapter serve
 * new disks; the legacy rule serves legacy sparse disks made with a legacy geometry. Both are
 * pure functions of their arguments.
 */
#pragma once

#include <cstdint>

/* Adapter types as the disk library numbers them. */
enum DiskGeoAdapter : uint32_t {
  DISKGEO_ADAPTER_IDE = 1,
  DISKGEO_ADAPTER_BUSLOGIC = 2,
  DISKGEO_ADAPTER_LSILOGIC = 3,
  DISKGEO_ADAPTER_LEGACY = 0x100,
};

struct DiskGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

/* The geometry of a new disk; false (and {0, 1, 1}) only for a capacity of 0. Wide tracks (255
 * heads of 56 sectors) are used only when asked; the disk library never asks. */
bool DiskGeo_Guess(uint32_t adapter, uint64_t capacity, bool wideTracks, DiskGeometry *geometry);
/*
 * The legacy geometry of an IDE (1) or BusLogic (2) disk; any other adapter is a broken
 * invariant. `*covered` is the capacity that the geometry spans (the whole capacity once an IDE
 * disk reaches the largest cylinder count). True when there is at least one cylinder.
 */
bool DiskGeo_GuessLegacy(uint32_t adapter, uint64_t capacity, uint64_t *covered,
                         DiskGeometry *geometry);
