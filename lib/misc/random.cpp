/* TT800 as published: start vector, twist constant and tempering of the 1996 version. */
#include "misc/random.h"

#include "misc/util.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kWords = 25;
constexpr uint32_t kTwist = 0x8EBFD028;

constexpr uint32_t kStartVector[kWords] = {
    0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF,
    0xBF456141, 0x96BC1B7B, 0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD,
    0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9, 0x512C0C03,
    0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

}  // namespace

TT800State *TT800_Create(uint32_t seed) {
  auto *state = static_cast<TT800State *>(Util_MustMalloc(sizeof(TT800State)));
  for (uint32_t k = 0; k < kWords; k++) {
    state->x[k] = kStartVector[k] ^ seed;
  }
  state->i = kWords - 1;
  state->j = 6;
  return state;
}

uint32_t TT800_Next(TT800State *state) {
  state->i = state->i + 1 == kWords ? 0 : state->i + 1;
  state->j = state->j + 1 == kWords ? 0 : state->j + 1;
  uint32_t old = state->x[state->i];
  uint32_t y = state->x[state->j] ^ (old >> 1) ^ ((old & 1) != 0 ? kTwist : 0);
  state->x[state->i] = y;
  y ^= (y << 7) & 0x2B5B2500;
  y ^= (y << 15) & 0xDB8B0000;
  return y ^ (y >> 16);
}
