/*
 * The TT800 generator (twisted generalized feedback shift register, 25 words) for back-off and
 * retry delays; predictable, so never for secrets. A state belongs to one thread or is guarded
 * by its owner's lock.
 */
#pragma once

#include <cstdint>

struct TT800State {
  uint32_t x[25];
  uint32_t i;
  uint32_t j;
};

/* A heap state, released with free(). */
TT800State *TT800_Create(uint32_t seed);
uint32_t TT800_Next(TT800State *state);
