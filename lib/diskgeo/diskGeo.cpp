/* The geometry rules of new and legacy disks. */
#include "diskgeo/diskGeo.h"

#include <algorithm>

#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kIdeMaxCylinders = 16383;
/* The largest cylinder count a geometry reports (2^31 - 1). */
constexpr uint64_t kMaxCylinders = 2147483647;
/* Wide tracks stop where their cylinder count would pass 2^31: 14,280 x 2^31 sectors. */
constexpr uint64_t kWideTrackLimit = 14280ull << 31;

DiskGeometry Make(uint64_t cylinders, uint32_t heads, uint64_t sectors) {
  return DiskGeometry{static_cast<uint32_t>(cylinders), heads, static_cast<uint32_t>(sectors)};
}

// Small disks get one cylinder: 63 sectors make a track and 1008 are 16 such tracks. From there
// the count is capacity / 1008, so 2,097,152 sectors give 2080 cylinders.
DiskGeometry GuessIde(uint64_t c) {
  if (c < 63) {
    return Make(1, 1, c);
  }
  if (c < 1008) {
    return Make(1, static_cast<uint32_t>(c / 63), 63);
  }
  return Make(std::min(c / 16 / 63, kIdeMaxCylinders), 16, 63);
}

// The first limits keep the cylinder count below 1024: 2,097,152 is 1024 x 2048 and 4,194,304 is
// 1024 x 4096. Past them 255 heads are used, and the divisors 14280 and 16065 are 255 x 56 and 255
// x 63.
DiskGeometry GuessScsi(uint64_t c, bool wideTracks) {
  if (c < 32) {
    return Make(1, 1, c);
  }
  if (c < 2048) {
    return Make(1, static_cast<uint32_t>(c / 32), 32);
  }
  if (c < 2097152) {
    return Make(c / 2048, 64, 32);
  }
  if (c < 4194304) {
    return Make(c / 4096, 128, 32);
  }
  if (wideTracks && c < kWideTrackLimit) {
    return Make(c / 14280, 255, 56);
  }
  return Make(std::min(c / 16065, kMaxCylinders), 255, 63);
}

}  // namespace

bool DiskGeo_Guess(uint32_t adapter, uint64_t capacity, bool wideTracks, DiskGeometry *geometry) {
  if (capacity == 0) {
    *geometry = Make(0, 1, 1);
    return false;
  }
  *geometry = adapter == DISKGEO_ADAPTER_IDE ? GuessIde(capacity) : GuessScsi(capacity, wideTracks);
  return true;
}

bool DiskGeo_GuessLegacy(uint32_t adapter, uint64_t capacity, uint64_t *covered,
                         DiskGeometry *geometry) {
  uint64_t cylinders = 0;
  switch (adapter) {
    case DISKGEO_ADAPTER_IDE:
      // From 16,514,064 sectors on the geometry stays fixed, and the whole capacity is reported as
      // covered although the triple spans less.
      if (capacity >= kIdeMaxCylinders * 16 * 63) {
        *geometry = Make(kIdeMaxCylinders, 16, 63);
        *covered = capacity;
        return true;
      }
      cylinders = capacity / 16 / 63;
      *geometry = Make(cylinders, 16, 63);
      break;
    case DISKGEO_ADAPTER_BUSLOGIC:
      cylinders = capacity / 2048;
      *geometry = Make(cylinders, 64, 32);
      // Each step tests the count the step before it left. 4,194,304 sectors give 2048, then 1024,
      // then 261 cylinders, covering 4,192,965 sectors.
      if (cylinders >= 1024) {
        cylinders = capacity / 4096;
        *geometry = Make(cylinders, 128, 32);
      }
      if (cylinders >= 1024) {
        /* Capped as the other rules are, so the count and the covered capacity agree. */
        cylinders = std::min(capacity / 16065, kMaxCylinders);
        *geometry = Make(cylinders, 255, 63);
      }
      break;
    default:
      NOT_REACHED();
  }
  *covered = cylinders * geometry->heads * geometry->sectors;
  // Rounding down can leave no cylinder: an IDE disk of 1000 sectors gives 0, covers 0 and returns
  // false.
  return cylinders > 0;
}
