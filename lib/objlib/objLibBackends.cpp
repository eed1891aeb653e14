/*
 * The built-in back ends in their registration order. The object stores ("pmem", "nimbo",
 * "drova", "ostra") have no operations in this system and exist so that their identifiers are
 * recognised and refused.
 */
#include <cstddef>
#include <cstdint>

#include "misc/util.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "win32/winCrtPoison.h"

namespace {

/* Every slot empty: "not supported". */
const ObjLibBEOps kNoOps = {};

const ObjLibBEDesc kPmemBE = {
    .name = "pmem", .ops = &kNoOps, .capabilities = nullptr, .unused = nullptr, .classes = nullptr};
const ObjLibBEDesc kNimboBE = {.name = "nimbo",
                               .ops = &kNoOps,
                               .capabilities = nullptr,
                               .unused = nullptr,
                               .classes = nullptr};
const ObjLibBEDesc kDrovaBE = {.name = "drova",
                               .ops = &kNoOps,
                               .capabilities = nullptr,
                               .unused = nullptr,
                               .classes = nullptr};
const ObjLibBEDesc kOstraBE = {.name = "ostra",
                               .ops = &kNoOps,
                               .capabilities = nullptr,
                               .unused = nullptr,
                               .classes = nullptr};

}  // namespace

const ObjLibBuiltin objLibBuiltins[7] = {
    {&objLibFileBE, OBJLIB_BE_FILE}, {&objLibEncFileBE, OBJLIB_BE_ENCFILE},
    {&objLibEncObjBE, OBJLIB_BE_ENCOBJ},  {&kPmemBE, OBJLIB_BE_PMEM},
    {&kNimboBE, OBJLIB_BE_NIMBO},    {&kDrovaBE, OBJLIB_BE_DROVA},
    {&kOstraBE, OBJLIB_BE_OSTRA},
};

ObjLibBEObject *ObjLibBENewObject(const ObjLibBEDesc *desc, size_t objectSize, uint32_t recordSize,
                                  uint32_t openFlags) {
  const size_t recordOffset =
      (objectSize + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  char *block = static_cast<char *>(Util_MustCalloc(1, recordOffset + recordSize));
  ObjLibBEObject *object = reinterpret_cast<ObjLibBEObject *>(block);
  object->desc = desc;
  object->record = block + recordOffset;
  object->openFlags = openFlags;
  *static_cast<ObjLibBEObject **>(object->record) = object;
  return object;
}

uint32_t ObjLibBEGetOpenFlags(ObjLibBEObject *object) {
  return object->openFlags;
}
