/* The counted object base and the runtime's exceptions. */
#include "tandrel/tandrel.h"

#include <string>

namespace Tandrel {

void ObjectImpl::IncRef() {
  refCount_.fetch_add(1, std::memory_order_relaxed);
}

void ObjectImpl::DecRef() {
  // Release so that this holder's writes happen before the deleting holder's destructor.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void ThrowTypeMismatchException(std::string_view expected, std::string_view actual) {
  throw TypeMismatchException("Type mismatch: expected " + std::string(expected) + ", found " +
                              std::string(actual));
}

}  // namespace Tandrel
