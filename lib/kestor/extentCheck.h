/*
 * What an extent's check (slot 17) finds: the four verdicts and the sectors a repair would
 * discard, and the record that slot 17 hands out when it found anything. The record is freed
 * with the same table's slot 19; only the table that made it reads its state.
 */
#pragma once

#include <cstdint>

struct SparseCheckResult {
  uint8_t needsRepair;    /* any finding */
  uint8_t unrepairable;   /* a finding no repair can fix */
  uint8_t realDamage;     /* a finding that an interrupted write does not explain */
  uint8_t headerUnusable; /* the header cannot be trusted; later checks were skipped */
  uint8_t reserved[4];
  uint64_t discardedSectors; /* sectors a repair discards (legacy checks only) */
};
static_assert(sizeof(SparseCheckResult) == 16);

struct ExtentCheckResult {
  bool isLegacy;
  SparseCheckResult result;
  void *state; /* the checker's findings, for the repair */
};
