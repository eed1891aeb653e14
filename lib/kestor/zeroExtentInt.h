/* The ZERO extent's record: an extent with no storage, known by the name its line gave. */
#pragma once

#include "kestor/extent.h"

struct ZeroExtent {
  ExtentHeader header;
  char *fileName; /* NULL when the line named none */
};
