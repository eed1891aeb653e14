/* The I/O manager registry. */
#include "aiomgr/aioMgr.h"
