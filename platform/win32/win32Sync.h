/*
 * Critical sections of the Win32 stand-in: recursive locks, as on Windows. The spin count is
 * kept and changes nothing; the lock itself is a heap block that DeleteCriticalSection frees.
 */
#pragma once

#include "win32/win32.h"

struct CRITICAL_SECTION {
  void *lock;
  DWORD spinCount;
};

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD spinCount);
void DeleteCriticalSection(CRITICAL_SECTION *section);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);
