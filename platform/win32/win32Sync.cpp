/* Critical sections of the Win32 stand-in. */
#include "win32/win32Sync.h"

#include <mutex>
#include <new>

namespace {

std::recursive_mutex *LockOf(CRITICAL_SECTION *section) {
  return static_cast<std::recursive_mutex *>(section->lock);
}

}  // namespace

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD spinCount) {
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  section->lock = new (std::nothrow) std::recursive_mutex();
  section->spinCount = spinCount;
  if (section->lock == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION *section) {
  delete LockOf(section);
  section->lock = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION *section) {
  LockOf(section)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION *section) {
  LockOf(section)->unlock();
}
