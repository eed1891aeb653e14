/* Extents of disks served by a disk plug-in: not built in this library yet; the table opens nothing. */
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "plugin";
}  // namespace

const ExtentInterface PluginExtentInterface = ExtentPlaceholderTable<kName>();
