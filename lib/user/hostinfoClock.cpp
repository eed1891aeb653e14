/*
 * The clocks: monotonic nanoseconds from the performance counter, microseconds since boot and the
 * time of day.
 *
 * The monotonic clock's state is read and changed only under its singleton critical section; its
 * scale is made on first use. The uptime source is decided once and published by compare-and-swap.
 */
#include "user/hostinfo.h"

#include <atomic>
#include <cmath>

#include "log/log.h"
#include "misc/w32util.h"
#include "public/verify.h"
#include "user/hostinfoInt.h"
#include "win32/win32System.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ULL;
constexpr int kMinExponent = -30;
constexpr int kMaxExponent = 32;
constexpr DWORD kCalibrationMillis = 20;
constexpr uint64_t kCalibrationSlackMicros = 30001;

/* The slot of the clock's process-wide critical section, filled on first use. */
CRITICAL_SECTION *gMonotonicLock = nullptr;
HostinfoMonotonicState gMonotonic;
bool gMonotonicReady = false;

enum UptimeSource { UPTIME_UNDECIDED, UPTIME_INTERRUPT_TIME, UPTIME_TICK_COUNT };
std::atomic<int> gUptimeSource{UPTIME_UNDECIDED};

uint64_t ReadCounter() {
  LARGE_INTEGER counter;
  VERIFY(QueryPerformanceCounter(&counter));
  return static_cast<uint64_t>(counter.QuadPart);
}

void InitMonotonic() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !QueryPerformanceCounter(&counter) ||
      !HostinfoMakeClockScale(static_cast<uint64_t>(frequency.QuadPart), &gMonotonic.scale)) {
    NOT_IMPLEMENTED();
  }
  gMonotonic.frequency = static_cast<uint64_t>(frequency.QuadPart);
  gMonotonic.offset =
      0 - HostinfoScaleTicks(gMonotonic.scale, static_cast<uint64_t>(counter.QuadPart));
  gMonotonic.lastNanos = 1;
  gMonotonicReady = true;
}

uint64_t InterruptMicros() {
  ULONGLONG units;
  QueryInterruptTime(&units);
  return units / 10;
}

int DecideUptimeSource() {
  ULONGLONG it1, it2;
  QueryInterruptTime(&it1);
  uint64_t st1 = Hostinfo_MonotonicNanos();
  Sleep(kCalibrationMillis);
  QueryInterruptTime(&it2);
  uint64_t st2 = Hostinfo_MonotonicNanos();
  switch (HostinfoJudgeInterruptTime(it1, it2, st1, st2)) {
    case HOSTINFO_INTERRUPT_TRUSTED:
      return UPTIME_INTERRUPT_TIME;
    case HOSTINFO_INTERRUPT_STALLED:
      LogWarning("HostinfoGetInterruptTime() doesn't advance: it1 %I64d, it2 %I64d\n", it1, it2);
      break;
    case HOSTINFO_INTERRUPT_TOO_FAST:
      LogWarning(
          "HostinfoGetInterruptTime() advances too fast: it1 %I64d, it2 %I64d, st1 %I64d, "
          "st2 %I64d\n",
          it1, it2, st1, st2);
      break;
  }
  return UPTIME_TICK_COUNT;
}

}  // namespace

bool HostinfoMakeClockScale(uint64_t frequency, HostinfoClockScale *scale) {
  if (frequency == 0) {
    return false;
  }
  int exponent;
  double mantissa =
      std::frexp(static_cast<double>(kNanosPerSecond) / static_cast<double>(frequency), &exponent);
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    return false;
  }
  double multiplier = std::nearbyint(std::ldexp(mantissa, 32));
  int shift = 32 - exponent;
  // A mantissa just below 1 rounds up to 2^32, which the multiplier cannot hold: halve both.
  if (multiplier >= 4294967296.0) {
    if (shift == 0) {
      return false;
    }
    multiplier = 2147483648.0;
    shift--;
  }
  scale->multiplier = static_cast<uint32_t>(multiplier);
  scale->shift = static_cast<uint32_t>(shift);
  return true;
}

uint64_t HostinfoScaleTicks(const HostinfoClockScale &scale, uint64_t ticks) {
  unsigned __int128 product = static_cast<unsigned __int128>(ticks) * scale.multiplier;
  if (scale.shift == 0) {
    return static_cast<uint64_t>(product);
  }
  uint64_t roundBit = static_cast<uint64_t>(product >> (scale.shift - 1)) & 1;
  return static_cast<uint64_t>(product >> scale.shift) + roundBit;
}

uint64_t HostinfoMonotonicStep(HostinfoMonotonicState *state, uint64_t counter) {
  uint64_t value = HostinfoScaleTicks(state->scale, counter) + state->offset;
  // Compared as a signed distance: a counter below its first reading gives a value below zero.
  if (static_cast<int64_t>(value - state->lastNanos) < 0) {
    uint64_t shortfall = state->lastNanos - value;
    // A large step back (the counter was reset) moves the base so later values go on from here.
    if (shortfall > state->frequency) {
      state->offset += shortfall;
    }
    value = state->lastNanos;
  }
  state->lastNanos = value;
  return value;
}

HostinfoInterruptVerdict HostinfoJudgeInterruptTime(uint64_t it1, uint64_t it2, uint64_t st1,
                                                    uint64_t st2) {
  if (it2 <= it1) {
    return HOSTINFO_INTERRUPT_STALLED;
  }
  uint64_t interruptMicros = (it2 - it1) / 10;
  uint64_t monotonicMicros = (st2 - st1) / 1000;
  uint64_t difference = interruptMicros > monotonicMicros ? interruptMicros - monotonicMicros
                                                          : monotonicMicros - interruptMicros;
  return difference < kCalibrationSlackMicros ? HOSTINFO_INTERRUPT_TRUSTED
                                              : HOSTINFO_INTERRUPT_TOO_FAST;
}

uint64_t Hostinfo_MonotonicNanos() {
  CRITICAL_SECTION *lock = W32Util_GetSingletonCriticalSection(&gMonotonicLock);
  EnterCriticalSection(lock);
  if (!gMonotonicReady) {
    InitMonotonic();
  }
  uint64_t value = HostinfoMonotonicStep(&gMonotonic, ReadCounter());
  LeaveCriticalSection(lock);
  return value;
}

uint64_t Hostinfo_UptimeMicros() {
  int source = gUptimeSource.load(std::memory_order_acquire);
  if (source == UPTIME_UNDECIDED) {
    int decided = DecideUptimeSource();
    if (gUptimeSource.compare_exchange_strong(source, decided, std::memory_order_acq_rel)) {
      source = decided;
    }
  }
  return source == UPTIME_INTERRUPT_TIME ? InterruptMicros() : GetTickCount64() * 1000;
}

void Hostinfo_TimeOfDayMicros(uint64_t *micros) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpochUnits = 116444736000000000ULL;  // 1601 to 1970 in 100 ns units
  uint64_t millis = (units - kEpochUnits) / 10000;
  *micros = millis / 1000 * 1000000 + millis % 1000 * 1000;
}
