/*
 * The base of the descriptor and extent tests: a scratch directory with the object library
 * started and every log line recorded, cleared before each test.
 */
#pragma once

#include <gtest/gtest.h>

#include "objlib/objLib.h"
#include "support/logLines.h"
#include "support/stateDir.h"

class ObjLibScratchTest : public StateDirTest {
 protected:
  static void SetUpTestSuite() {
    static bool attached = false;
    if (!attached) {
      LogLines_Attach();
      attached = true;
    }
  }
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(ObjLib_Init());
    LogLines_Clear();
  }
  void TearDown() override {
    ObjLib_Exit();
    StateDirTest::TearDown();
  }
};
