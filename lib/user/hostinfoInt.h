/*
 * What the host-information sources share and the rest of the system never sees: the registry
 * string read, and the arithmetic of the monotonic clock and of the uptime source, kept apart from
 * the counters they read so that a counter going backwards can be shown to them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/win32Registry.h"

/* A string value of the 64-bit view read into `size` bytes, the byte before its size forced to
 * NUL; false when the key or value cannot be read or does not fit. */
bool HostinfoReadRegistryString(HKEY root, const char *keyPath, const char *name, char *buffer,
                                DWORD size);

/* Performance-counter ticks to nanoseconds: (ticks * multiplier) >> shift, rounded. */
struct HostinfoClockScale {
  uint32_t multiplier;
  uint32_t shift;
};

/* The scale for a counter frequency; false when 10^9 / frequency has no usable form. */
bool HostinfoMakeClockScale(uint64_t frequency, HostinfoClockScale *scale);
uint64_t HostinfoScaleTicks(const HostinfoClockScale &scale, uint64_t ticks);

struct HostinfoMonotonicState {
  HostinfoClockScale scale;
  uint64_t frequency;
  uint64_t offset;  // added modulo 2^64, so it may stand for a negative number
  uint64_t lastNanos;
};

/* The next value of the clock for a counter reading; never below the last one returned. */
uint64_t HostinfoMonotonicStep(HostinfoMonotonicState *state, uint64_t counter);

/* How the first uptime call judged the interrupt time. */
enum HostinfoInterruptVerdict {
  HOSTINFO_INTERRUPT_TRUSTED,
  HOSTINFO_INTERRUPT_STALLED,
  HOSTINFO_INTERRUPT_TOO_FAST,
};

/* The verdict for two interrupt-time readings (100 ns units) and the monotonic clock's readings
 * (ns) taken with them. */
HostinfoInterruptVerdict HostinfoJudgeInterruptTime(uint64_t it1, uint64_t it2, uint64_t st1,
                                                    uint64_t st2);
