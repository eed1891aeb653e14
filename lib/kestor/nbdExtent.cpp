/* Network (NBD) extents: not built in this library yet; the table opens nothing. */
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "nbd";
}  // namespace

const ExtentInterface NbdExtentInterface = ExtentPlaceholderTable<kName>();
