/*
 * VHDX files made of the input (headers, region table, metadata items, parent locator, BAT,
 * sector bitmaps and the log), probed and opened as a disk opens them: read-only, which must
 * leave the file untouched with every read completing exactly once and the parent path looked
 * up, and writable, which must be refused.
 *
 * A VHDX file puts its structures at fixed offsets up to 192 KiB and its log and regions
 * further on, mostly zeros between; so the input is a list of pieces laid over a file of zeros:
 * {offset u32, length u16, bytes}, little-endian, until the input ends. Files past 8 MiB are
 * skipped.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "fuzzPieces.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/legacyInfo.h"

namespace {

constexpr size_t kMaxFile = 8u << 20;

FuzzExtentFile file;

/* The file the input describes; false when it is too large. */
bool Expand(const uint8_t *data, size_t size, std::string *out) {
  out->clear();
  return FuzzPieces_Walk(
      data, size, kMaxFile, [out](uint32_t offset, const uint8_t *bytes, uint16_t length) {
        if (out->size() < offset + length) {
          out->resize(offset + length, '\0');
        }
        out->replace(offset, length, reinterpret_cast<const char *>(bytes), length);
      });
}

void Probe();

ExtentHeader *Open(uint32_t flags) {
  if ((flags & OPEN_RDONLY) != 0) {
    Probe();
  }
  const ExtentInterface *vhdx = ExtentTypeToInterface(EXTENT_TYPE_VHDX);
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0, EXTENT_TYPE_VHDX};
  ExtentHeader *extent = nullptr;
  KestorError error =
      vhdx->Open(&params, "\"fuzz.sprx\"", file.dir.c_str(), 16, nullptr, &extent);
  if ((flags & OPEN_RDONLY) == 0 && error != KESTOR_OPENRDONLY) {
    abort();  // a writable open went on
  }
  return error == KESTOR_SUCCESS ? extent : nullptr;
}

void Check(ExtentHeader *extent, bool) {
  LegacyInfo *info = nullptr;
  if (extent->interface->GetLegacyInfo(extent, &info) == KESTOR_SUCCESS) {
    KestorFreeLegacyInfo(info);
  }
  int64_t capacity = static_cast<int64_t>(extent->params.numSectors);
  if (capacity > 0) {
    void *sector = Aligned_Malloc(512, 4096);
    FuzzExtent_Transfer(extent, capacity - 1, 1, sector, true);
    Aligned_Free(sector);
  }
}

/* The probe answers on a handle of the file without failing. */
void Probe() {
  ObjLibOpenParams params = {};
  params.objectID = file.host.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Simple";
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    abort();
  }
  VhdxExtentIsVhdxExtent(handle);
  ObjLib_Close(&handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = FuzzExtent_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input;
  if (!Expand(data, size, &input)) {
    return 0;
  }
  FuzzExtent_Run(file.host, input, Open, Check);
  return 0;
}
