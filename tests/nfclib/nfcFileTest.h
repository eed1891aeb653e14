/* The base of the NFC file-type tests: a scratch directory, every NFC log line recorded, and
 * Windows-form paths below the scratch directory. */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nfclib/nfcMessage.h"
#include "support/logLines.h"
#include "support/stateDir.h"

class NfcFileTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    previousLevel_ = NfcSetLogLevel(4);
  }
  void TearDown() override {
    NfcSetLogLevel(previousLevel_);
    StateDirTest::TearDown();
  }
  std::string Path(const std::string &name) const { return WinScratch() + "\\" + name; }

  int32_t previousLevel_ = 0;
};
