/* Network (NBD) extents: not built in this library yet; the table opens nothing. The rule that
 * tells a network disk name from a path is the format's own and holds already. */
#include <cstring>

#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "nbd";
}  // namespace

const ExtentInterface NbdExtentInterface = ExtentPlaceholderTable<kName>();

bool NbdExtentIsRemoteName(const char *path) {
  const char *at = strchr(path, '@');
  return at != nullptr && strchr(at + 1, ':') != nullptr;
}
