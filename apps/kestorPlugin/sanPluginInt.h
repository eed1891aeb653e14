/* What the "san" plug-in's tests reach besides the exported descriptor. */
#pragma once

#include <cstdint>

#include "blockListOskan/blockList.h"

/* The table the plug-in's block-list calls go through (the SAN machinery's unless set). */
const BlockListInterface *SanPlugin_SetBlockListInterface(const BlockListInterface *table);

/* The host code of a block-list status, after logging its text when it is not 0. */
uint64_t SanPlugin_MapError(uint32_t status);
