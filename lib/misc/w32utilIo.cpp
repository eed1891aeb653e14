/* Overlapped transfers with a time-out. */
#include "misc/w32util.h"

#include "win32/win32File.h"
#include "win32/winCrtPoison.h"

namespace {

using TransferFn = BOOL (*)(HANDLE, void *, DWORD, DWORD *, OVERLAPPED *);

BOOL ReadTransfer(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *ov) {
  return ReadFile(file, buffer, count, done, ov);
}

BOOL WriteTransfer(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *ov) {
  return WriteFile(file, buffer, count, done, ov);
}

BOOL TransferWithTimeout(TransferFn transfer, HANDLE file, void *buffer, DWORD count, DWORD *done,
                         DWORD timeoutMs) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    return FALSE;
  }
  BOOL ok = transfer(file, buffer, count, done, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, timeoutMs) == WAIT_OBJECT_0) {
      ok = GetOverlappedResult(file, &ov, done, FALSE);
    } else {
      // The transfer still owns the buffer and this frame's OVERLAPPED: wait for the
      // cancellation to end it before either goes away.
      CancelIo(file);
      ok = GetOverlappedResult(file, &ov, done, TRUE);
      if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) {
        SetLastError(WAIT_TIMEOUT);
      }
    }
  }
  DWORD error = GetLastError();
  CloseHandle(ov.hEvent);
  SetLastError(error);
  return ok;
}

}  // namespace

BOOL W32Util_ReadFileTimeout(HANDLE file, void *buffer, DWORD count, DWORD *done, DWORD timeoutMs) {
  return TransferWithTimeout(ReadTransfer, file, buffer, count, done, timeoutMs);
}

BOOL W32Util_WriteFileTimeout(HANDLE file, const void *buffer, DWORD count, DWORD *done,
                              DWORD timeoutMs) {
  return TransferWithTimeout(WriteTransfer, file, const_cast<void *>(buffer), count, done,
                             timeoutMs);
}
