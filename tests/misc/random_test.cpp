#include "misc/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint32_t> FirstOutputs(uint32_t seed, size_t count) {
  TT800State *state = TT800_Create(seed);
  std::vector<uint32_t> outputs(count);
  for (uint32_t &output : outputs) {
    output = TT800_Next(state);
  }
  free(state);
  return outputs;
}

/*
 * Outputs 1 to 5, 25 to 27 (the first to reuse a word twisted in this pass) and 60, from the
 * published generator, which twists all 25 words at once every 25 outputs.
 */
TEST(TT800, KnownOutputsForASeed) {
  struct Case {
    uint32_t seed;
    uint32_t first[5];
    uint32_t around25[3];
    uint32_t sixtieth;
  };
  const Case kCases[] = {
      {0,
       {0x33C2A07E, 0x55EE93B7, 0x40BD28C3, 0x713DB4BE, 0xDD9352E3},
       {0x71662621, 0x31D03419, 0x45B74357},
       0x025C4061},
      {12345,
       {0x6C270396, 0x0A0B305F, 0x1F588B2B, 0x2ED81756, 0x8276F10B},
       {0x6B760808, 0x974447AE, 0xE32330E0},
       0xDF3CBE2F},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.seed);
    std::vector<uint32_t> outputs = FirstOutputs(c.seed, 60);
    EXPECT_EQ(std::vector<uint32_t>(outputs.begin(), outputs.begin() + 5),
              std::vector<uint32_t>(c.first, c.first + 5));
    EXPECT_EQ(std::vector<uint32_t>(outputs.begin() + 24, outputs.begin() + 27),
              std::vector<uint32_t>(c.around25, c.around25 + 3));
    EXPECT_EQ(outputs[59], c.sixtieth);
  }
}

TEST(TT800, SameSeedSameSequenceOtherSeedOtherStart) {
  EXPECT_EQ(FirstOutputs(4242, 1000), FirstOutputs(4242, 1000));
  EXPECT_NE(FirstOutputs(4242, 1)[0], FirstOutputs(4243, 1)[0]);
}

}  // namespace
