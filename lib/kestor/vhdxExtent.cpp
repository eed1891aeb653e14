/* VHDX extents: not built in this library yet; the table opens nothing
 * and no file is taken for one. */
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "vhdx";
}  // namespace

const ExtentInterface VhdxExtentInterface = ExtentPlaceholderTable<kName>();

bool VhdxExtentIsVhdxExtent(ObjLibHandle) {
  return false;
}
