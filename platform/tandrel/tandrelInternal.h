/* What the runtime's sources share among themselves; not part of the runtime's surface. */
#pragma once

#include "tandrel/tandrel.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Tandrel {

/*
 * Takes a count that is never given back, for process-wide objects that must outlive every static
 * destructor that might still use them.
 */
template <typename T>
T *Immortal(T *object) {
  object->IncRef();
  return object;
}

namespace MessageFormatter {
/* The format with each "%N" (N from 1 to count) replaced by values[N - 1], in one pass. */
std::string Substitute(std::string_view format, const Arg *values, size_t count);
}  // namespace MessageFormatter

namespace Service {
/* Hands one line to the application's log writers, or to stderr when it has none. */
void DispatchLog(const std::string &loggerName, int32_t level, const std::string &text);
}  // namespace Service

}  // namespace Tandrel
