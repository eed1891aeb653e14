/* Messages with numbered places: "%1" to "%9" stand for the values in order. */
#include "tandrel/tandrelInternal.h"

namespace Tandrel::MessageFormatter {

// Works in one pass, so a value that itself holds "%1" is copied and not expanded again. A place
// above count, such as "%2" with one value, stays as written, and so does a final '%'.
std::string Substitute(std::string_view format, const Arg *values, size_t count) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); i++) {
    char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (format[i] == '%' && next >= '1' && next <= '9' &&
        static_cast<size_t>(next - '0') <= count) {
      out += values[next - '1'].Text();
      i++;
      continue;
    }
    out += format[i];
  }
  return out;
}

std::string ASPrint(std::string_view format, const Arg &value) {
  return Substitute(format, &value, 1);
}

}  // namespace Tandrel::MessageFormatter
