/* The hot-add manager's shutdown: no manager exists before the hot-add transport arrives. */
#include "zubLib/hotAddMgr.h"

#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

void DestroyHotAddMgr() {}

}  // namespace ZubLib::HotAdd
