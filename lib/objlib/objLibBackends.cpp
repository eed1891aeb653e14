/*
 * The built-in back ends in their registration order. The object stores ("pmem", "nimbo",
 * "drova", "ostra") have no operations in this system and exist so that their identifiers are
 * recognised and refused.
 */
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
