#include "zubStubs/stubs.h"

#include <gtest/gtest.h>

namespace {

TEST(StubsDeathTest, NotImplementedStopsTheProcess) {
  EXPECT_DEATH(Stubs_NotImplemented(nullptr, nullptr, nullptr, nullptr),
               "NOT_IMPLEMENTED lib/zubStubs/stubs:[0-9]+");
}

}  // namespace
