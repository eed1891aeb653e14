/*
 * Descriptor tests: texts written to files of a scratch directory and parsed through the object
 * library's line reader, as an open reads them, with every log line recorded.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "objLibScratchTest.h"
#include "support/logLines.h"

class DescriptorTest : public ObjLibScratchTest {
 protected:
  void SetUp() override {
    KestorCreateTypeTableInit();
    ObjLibScratchTest::SetUp();
  }
  void TearDown() override {
    DescriptorFree(info_);
    ObjLibScratchTest::TearDown();
  }

  std::string WinPath(const std::string &name) const { return WinScratch() + "\\" + name; }

  /* Parses `bytes` stored as `name`; the record stays in info_ for the test to read. */
  KestorError Parse(const std::string &bytes, uint32_t flags = 0,
                    const KeySafeUserRing *ring = nullptr, const std::string &name = "disk.sprx",
                    uint64_t embeddedOffset = 0, uint64_t embeddedSize = 0) {
    WriteScratch(name, bytes);
    DescriptorFree(info_);
    info_ = DescriptorAlloc(WinPath(name).c_str());
    info_->embeddedOffset = embeddedOffset;
    info_->embeddedSize = embeddedSize;
    std::string path = WinPath(name);
    ObjLibOpenParams params{};
    params.objectID = path.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &info_->object)));
    DescriptorObjectReader reader;
    DescriptorObjectReaderInit(&reader, info_);
    CryptoDataKey *dataKey = nullptr;
    KestorError error =
        DescriptorParse(DescriptorReadObjectLine, &reader, info_, flags, ring, nullptr, &dataKey);
    EXPECT_EQ(nullptr, dataKey);
    ObjLib_Close(&info_->object);
    return error;
  }

  /* The composed text of info_. */
  std::string Compose(KestorError expected = KESTOR_SUCCESS) {
    GrowBuf out;
    GrowBuf_Init(&out);
    EXPECT_EQ(expected, DescriptorComposeNormal(info_, &out));
    std::string text(static_cast<const char *>(out.data), out.size);
    GrowBuf_Destroy(&out);
    return text;
  }

  std::string Ddb(const char *key) const {
    char *value = DDB_Lookup(info_->ddb, key);
    std::string out = value == nullptr ? "(absent)" : value;
    free(value);
    return out;
  }

  static void ClearLog() { LogLines_Clear(); }

  static int LinesContaining(const std::string &part) {
    int count = 0;
    for (const std::string &line : LogLines_All()) {
      count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  DescriptorInfo *info_ = nullptr;
};
