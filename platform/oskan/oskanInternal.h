/* What the library's sources share beyond oskan.h. */
#pragma once

#include <string_view>

#include "oskan/oskan.h"

namespace Oskan {

/*
 * The type of a data object named `name` on the wire: the registered type when it is a data
 * object's, else a type of that name made on first sight and kept for the process; past a fixed
 * number of such names, kDataObjectType.
 */
const Type &GetDataType(std::string_view name);

}  // namespace Oskan
