/* Process stops: the text goes to stderr, then the process aborts. */
#include "tandrel/tandrel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Panic(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fflush(stderr);
  std::abort();
}

namespace Tandrel {

void PanicNotReached(const char *file, int line) {
  Panic("NOT_REACHED %s:%d\n", file, line);
}

/* The line names the place; the condition's text is in the source there. */
void PanicVerify(const char * /* text */, const char *file, int line) {
  Panic("VERIFY %s:%d\n", file, line);
}

}  // namespace Tandrel
