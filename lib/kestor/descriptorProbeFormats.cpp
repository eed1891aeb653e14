/* The probe's table of format tests. */
#include "kestor/descriptorProbeFormats.h"

#include <atomic>

#include "win32/winCrtPoison.h"

namespace {

// Passes null for the disk number and disk count, because the probe needs only the yes or no.
bool IsLegacySparse(ObjLibHandle handle) {
  return SparseExtentIsLegacySparse(handle, nullptr, nullptr);
}

// Any result but success counts as "not a sparse extent", so the probe moves on to its next test.
// The capacity lands in a local and is dropped.
bool SparseDescriptorArea(ObjLibHandle handle, uint64_t *offset, uint64_t *size) {
  uint64_t capacity = 0;
  return SparseExtentGetDescriptorLocation(handle, nullptr, offset, size, &capacity) ==
         KESTOR_SUCCESS;
}

const DescriptorProbeFormats kFormats = {
    .isRemoteName = NbdExtentIsRemoteName,
    .isLegacySparse = IsLegacySparse,
    .sparseDescriptorArea = SparseDescriptorArea,
    .isVhdx = VhdxExtentIsVhdxExtent,
    .isVpcSparse = VpcSparseExtentIsVpcSparse,
    .isVpcFlat = VpcFlatExtentIsVpcFlat,
    .isBundle3x = ParallelsIsBundle3x,
    .isParallels2x = ParallelsSparseIsParallels2x,
    .hasHddExtension = ParallelsHasHddExtension,
};

// Never null: it starts at the built-in table, and the setter turns null back into that table.
std::atomic<const DescriptorProbeFormats *> formatsInUse{&kFormats};

}  // namespace

const DescriptorProbeFormats *DescriptorProbeFormatsInUse() {
  return formatsInUse.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in the getter, so a thread that sees the new
// pointer also sees the table's contents.
void DescriptorSetProbeFormatsForTest(const DescriptorProbeFormats *formats) {
  formatsInUse.store(formats != nullptr ? formats : &kFormats, std::memory_order_release);
}
