/*
 * A management server's block map made of the input (the body of a QueryDiskBlockMap answer,
 * read by the disk manager's lease stub over a fake user agent, fuzzAgent.h), taken into a SAN
 * disk's translation context as the SAN disk map opens it, then read through the context (1 MiB
 * from its first byte and from its first extent on a LUN) over fake LUNs whose bytes tell their
 * LUN and offset. The read
 * either fails with the runtime's exception or reports every byte and returns exactly what the
 * map names: the LUN's bytes at the extent's LUN offset, zeros for holes and ranges without
 * storage or not zeroed yet.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "blockListOskan/translationContext.h"
#include "fuzzAgent.h"
#include "misc/iovector.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"

namespace {

using Tandrel::Ref;

constexpr uint64_t kSector = 512;
constexpr uint64_t kMaxRead = 1u << 20;

Ref<FuzzAgent> agent;
Ref<Qiv::Host::DiskManager::Lease> lease;
uint64_t nextHandle = 1;

uint8_t LunByte(uint64_t handle, uint64_t offset) {
  return static_cast<uint8_t>(handle * 131 + offset * 7 + offset / 251);
}

int32_t OpenFakeLun(void *, uint32_t, const char *, bool, uint64_t *handle) {
  *handle = nextHandle++;
  return 0;
}

int32_t CloseFakeLun(void *, uint32_t, const char *, uint64_t) {
  return 0;
}

int32_t LunIo(uint64_t handle, IOVec *vector, uint64_t) {
  if (!vector->read || vector->startSector < 0 ||
      vector->numBytes != static_cast<uint64_t>(vector->numSectors) * kSector) {
    abort();  // a read-only map only reads, in whole sectors
  }
  uint64_t offset = static_cast<uint64_t>(vector->startSector) * kSector;
  for (uint32_t i = 0; i < vector->numEntries; i++) {
    auto *bytes = static_cast<uint8_t *>(vector->entries[i].base);
    for (uint64_t b = 0; b < vector->entries[i].len; b++, offset++) {
      bytes[b] = LunByte(handle, offset);
    }
  }
  return 0;
}

class Context : public TranslationContext {
 public:
  Context()
      : TranslationContext("snapshot-1[ds1] vm/vm.sprx", true,
                           {7, &OpenFakeLun, &CloseFakeLun, &LunIo}) {}
  bool EnsureLease() override { return true; }
  bool EnsureLeaseMapLocked() override { return true; }
};

/* The bytes the map names for `length` bytes from `start`. */
std::vector<uint8_t> Expected(const Context &context, uint64_t start, uint64_t length) {
  std::vector<uint8_t> bytes(length, 0);
  for (const BlockExtent &extent : context.blockMap) {
    if (!extent.lun || extent.lazyZero) {
      continue;
    }
    for (uint64_t at = std::max(start, extent.start);
         at - start < length && at - extent.start < extent.length; at++) {
      bytes[at - start] =
          LunByte(extent.lun->platformHandle, extent.lunOffset + (at - extent.start));
    }
  }
  return bytes;
}

/* Reads up to 1 MiB from the sector of `start`; it fails with the runtime's exception, or
 * reports every byte and returns what the map names. */
void CheckRead(Context &context, uint64_t start) {
  start -= start % kSector;
  if (start >= context.capacity) {
    return;
  }
  const uint64_t length = std::min(context.capacity - start, kMaxRead) / kSector * kSector;
  std::vector<uint8_t> buffer(length, 0xEE);
  IOVecEntry entry = {buffer.data(), length};
  IOVec request = {static_cast<int64_t>(start / kSector),
                   static_cast<int64_t>(length / kSector),
                   length,
                   1,
                   true,
                   &entry,
                   nullptr};
  uint64_t bytes = 0;
  try {
    context.ReadWriteSync(7, &request, &bytes);
  } catch (const Tandrel::Exception &) {
    return;
  }
  if (bytes != length || buffer != Expected(context, start, length)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Ref<Oskan::StubAdapter> adapter = FuzzAgent_Start(agent);
  lease = FuzzAgent_Stub<Qiv::Host::DiskManager::Lease>(adapter, "lease-1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  agent->body.assign(reinterpret_cast<const char *>(data), size);
  Context context;
  try {
    DiskBlockInfo info = DiskBlockInfoFromWire(lease->QueryBlockMap(0, 1 << 20));
    context.AddMappings(info.mappings);
    context.capacity = info.size;
    context.blockSize = info.blockSize.value_or(0);
    context.sectorSize = info.sectorSize;
  } catch (const Tandrel::Exception &) {
    return 0;
  }
  context.OpenLuns();
  CheckRead(context, 0);
  auto mapped = std::find_if(context.blockMap.begin(), context.blockMap.end(),
                             [](const BlockExtent &extent) { return extent.lun != nullptr; });
  if (mapped != context.blockMap.end() && mapped->start >= kMaxRead) {
    CheckRead(context, mapped->start);
  }
  context.CloseLuns();
  return 0;
}
