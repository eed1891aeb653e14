/*
 * The fixture of the encrypted back ends' tests: a scratch directory, the library started, log
 * lines recorded, key rings that live until the test ends, and opens read-write through the
 * default manager with the caller's ring.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "objlib/objLib.h"
#include "support/logLines.h"
#include "support/stateDir.h"

class EncBETest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(ObjLib_Init());
  }
  void TearDown() override {
    EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
    for (KeySafeUserRing *ring : rings_) {
      KeySafeUserRing_Destroy(ring);
    }
    StateDirTest::TearDown();
  }

  /* An empty ring, owned by the fixture. */
  KeySafeUserRing *NewRing() {
    KeySafeUserRing *ring = nullptr;
    EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
    rings_.push_back(ring);
    return ring;
  }
  KeySafeUserRing *PasswordRing(const char *password) {
    KeySafeUserRing *ring = NewRing();
    EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password, "AES-128"), KEYSAFE_SUCCESS);
    return ring;
  }
  KeySafeUserRing *KeyRing(CryptoKey *key) {
    KeySafeUserRing *ring = NewRing();
    EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), KEYSAFE_SUCCESS);
    return ring;
  }

  std::string Path(const std::string &name) const { return WinScratch() + "\\" + name; }

  ObjLibError Open(const std::string &id, KeySafeUserRing *ring, ObjLibHandle *handle) {
    ObjLibOpenParams params = {};
    params.objectID = id.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
    params.openAction = FILEIO_OPEN;
    params.keyRing = ring;
    return ObjLib_Open(&params, handle);
  }
  ObjLibHandle MustOpen(const std::string &id, KeySafeUserRing *ring) {
    ObjLibHandle handle = 0;
    EXPECT_EQ(Open(id, ring, &handle), OBJLIB_SUCCESS);
    return handle;
  }

  /* A read of the one entry whose callback counts its calls in *calls. */
  static ObjLibIORequest CountingRequest(const IOVecEntry *entry, int *calls) {
    return {entry, 1, 0, 0, entry->len, 0,
            [](void *data, uint32_t, uint64_t, ObjLibError) { ++*static_cast<int *>(data); },
            calls};
  }

 private:
  std::vector<KeySafeUserRing *> rings_;
};
