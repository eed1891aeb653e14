/*
 * SEAM (extent formats): what the descriptor composer asks of an extent's format when a new
 * descriptor is written. Replaced, with this header's .cpp, by calls of the extent tables'
 * line-composing and embedded-descriptor slots when the extent formats arrive.
 */
#pragma once

#include <cstdint>

#include "kestor/linkCreateParam.h"

/* The format's own extent line (its keyword, the quoted name, a flat extent's start offset and
 * a newline), a new text; NULL when the format writes none. */
char *DescriptorSeamComposeExtentLine(const ExtentCreateParam *entry, const char *descriptorDir);
/* The sector of a new sparse extent at which its embedded descriptor area starts. */
uint64_t DescriptorSeamEmbeddedDescriptorSector(const ExtentCreateParam *entry);
