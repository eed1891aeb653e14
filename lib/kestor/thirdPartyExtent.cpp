/* Backup images of other software: not built in this library yet; the table opens nothing. */
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "v2i";
}  // namespace

const ExtentInterface ThirdPartyExtentInterface = ExtentPlaceholderTable<kName>();
