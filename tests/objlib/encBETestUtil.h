/*
 * Opens of the encrypted back ends' tests: read-write, the default manager, the caller's ring.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "file/fileIO.h"
#include "objlib/objLib.h"

inline ObjLibError EncBETest_Open(const std::string &id, KeySafeUserRing *ring,
                                  ObjLibHandle *handle) {
  ObjLibOpenParams params = {};
  params.objectID = id.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  params.openAction = FILEIO_OPEN;
  params.keyRing = ring;
  return ObjLib_Open(&params, handle);
}

inline ObjLibHandle EncBETest_MustOpen(const std::string &id, KeySafeUserRing *ring) {
  ObjLibHandle handle = 0;
  EXPECT_EQ(EncBETest_Open(id, ring, &handle), OBJLIB_SUCCESS);
  return handle;
}
