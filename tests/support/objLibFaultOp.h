/*
 * The object-library call that meets each file fault of the stand-in's "faults" state file
 * (win32File.h): "read" and "write" one sector at offset 0, "flush" a sync, "setlength" a
 * truncate, "close" the close (which zeroes the handle), "control" a device-control request.
 * Header-only: the suites that include it link the object library themselves.
 */
#pragma once

#include <string>

#include "objlib/objLib.h"
#include "win32/win32Disk.h"

inline ObjLibError ObjLibFaultOp_Run(const std::string &op, ObjLibHandle *handle) {
  char buffer[512] = {};
  if (op == "read") {
    return ObjLib_Read(*handle, buffer, sizeof buffer, 0);
  }
  if (op == "write") {
    return ObjLib_Write(*handle, buffer, sizeof buffer, 0);
  }
  if (op == "flush") {
    return ObjLib_Sync(*handle);
  }
  if (op == "setlength") {
    return ObjLib_Truncate(*handle, 1024, nullptr);
  }
  if (op == "close") {
    return ObjLib_Close(handle);
  }
  uint32_t returned = 0;
  ObjLibIoctlRequest request = {};
  request.code = IOCTL_DISK_GET_LENGTH_INFO;
  request.outBuf = buffer;
  request.outSize = sizeof buffer;
  request.bytesReturned = &returned;
  return ObjLib_Ioctl(*handle, &request);
}
