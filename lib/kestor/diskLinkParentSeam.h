/*
 * SEAM (link layer and chain): the hand-off by which an extent gives a range back to its link,
 * and the link to the chain, with the mode that says whether the extent holds it. Replaced, with
 * this header's .cpp, when the link layer and the chain arrive.
 */
#pragma once

#include <cstdint>

#include "kestor/extent.h"

/* Modes of a range handed back. */
constexpr uint32_t EXTENT_RANGE_HELD = 0;
constexpr uint32_t EXTENT_RANGE_PARENT_MAY_HOLD = 1;
constexpr uint32_t EXTENT_RANGE_NOT_HELD = 2;

/* Takes over `range` (released before it returns) and finishes it on the completion record. */
KestorError DiskLinkParentRWv(DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t mode,
                              const DiskChainHook *hook, uint32_t flags);
