/*
 * Parallels images for tests, written from the published layout (all numbers little-endian):
 *
 *   2.x image: header, 64 bytes: magic "WithoutFreeSpace" 0, version u32 16 (2), heads u32 20,
 *     cylinders u32 24, block size in sectors ("tracks") u32 28, block count u32 32, disk size in
 *     sectors u64 36, in-use mark u32 44 (0: closed cleanly), first data sector u32 48, flags
 *     u32 52, extension offset u64 56; the block table at 64 (u32 per block: the block's first
 *     sector in the file, 0 when absent); the blocks, each whole, from the first data sector on.
 *     Cylinders × heads equal the block count.
 *   The same with the newer magic "WithouFreSpacExt", as other writers make it: a table entry is
 *     the block's first sector / the block size, the first data sector and the file's end lie on
 *     a block boundary, and the geometry is 16 heads and disk size / (16 × 32) cylinders, apart
 *     from the block count.
 *   3.x bundle: a directory with "DiskDescriptor.xml" (Disk_Parameters; StorageData with one
 *     Storage per sector range holding an Image per snapshot: GUID, Type, File; Snapshots with a
 *     Shot per snapshot: GUID, ParentGUID) and the images it names. "Compressed" images are 2.x
 *     images of their storage's sectors; "Plain" images are those sectors as they are.
 *
 * Snapshot k's parent is snapshot k - 1; a child's images hold the blocks whose content differs
 * from its parent's.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Testbed {

struct ParallelsImageSpec {
  std::string content; /* the disk's bytes, a multiple of 512 */
  uint32_t blockSectors = 2048;
  /* Blocks the file holds; empty: every block whose bytes are not all zero. */
  std::vector<bool> present;
  bool countsBlocks = false; /* the newer magic's layout */
};

/* The image's bytes. */
std::string ParallelsBuildImage(const ParallelsImageSpec &spec);
bool ParallelsWriteImage(const std::string &path, const ParallelsImageSpec &spec);

struct ParallelsBundleSpec {
  uint32_t blockSectors = 2048;
  std::vector<uint64_t> storageEnds;  /* sector ends of the storages, from 0, ascending */
  std::vector<std::string> snapshots; /* each snapshot's whole disk, the root first */
  bool plain = false;                 /* "Plain" images (root only) instead of "Compressed" */
};

/* Snapshot k's GUID. */
std::string ParallelsSnapshotGuid(uint32_t snapshot);
/* The file of snapshot k in storage s. */
std::string ParallelsImageFile(uint32_t snapshot, uint32_t storage);
/* The bundle's "DiskDescriptor.xml". */
std::string ParallelsBundleXml(const ParallelsBundleSpec &spec);
/* Writes the descriptor and every image into the existing directory `dir`. */
bool ParallelsWriteBundle(const std::string &dir, const ParallelsBundleSpec &spec);

}  // namespace Testbed
