/* Host information: what the system asks of the machine it runs on. */
#pragma once

#include <cstdint>

/* The access mask for opening a thread to query it. */
uint32_t Hostinfo_ThreadAccessBits();
