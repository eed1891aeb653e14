#include "productState/productState.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

// This program is built with PRODUCT_VERSION, PRODUCT_BUILD_NUMBER and EXPECTED_BUILD_TEXT of
// its own (tests/productState/CMakeLists.txt).

TEST(ProductState, BuiltInValues) {
  EXPECT_STREQ(ProductState_ProductName(), "Orbalt Pellumbra");
  EXPECT_STREQ(ProductState_ShortProductName(), "Orbalt Pellumbra");
  EXPECT_STREQ(ProductState_ProductVersion(), PRODUCT_VERSION);
  EXPECT_STREQ(ProductState_BuildKind(), "Release");
  EXPECT_STREQ(ProductState_RegistryKey(), "SOFTWARE\\Orbalt, Inc.\\Orbalt Pellumbra");
}

TEST(ProductState, BuildTextIsTheZeroFilledBuildNumber) {
  EXPECT_STREQ(ProductState_BuildText(), EXPECTED_BUILD_TEXT);
}

TEST(ProductState, ComposedTextsAreMadeOnceForAllThreads) {
  constexpr int kThreads = 8;
  std::vector<const char *> keys(kThreads);
  std::vector<const char *> builds(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      keys[t] = ProductState_RegistryKey();
      builds[t] = ProductState_BuildText();
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(keys[t], ProductState_RegistryKey());
    EXPECT_EQ(builds[t], ProductState_BuildText());
  }
}

}  // namespace
