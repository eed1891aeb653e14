/*
 * The writes a LUN's device receives, as the Win32 stand-in's device table records them for a
 * path whose line carries the fields made here: each write's byte offset and length in the
 * order the device took them, and the writes of a chosen byte range failing, so that tests
 * check zero fills, ordering and failures on the LUN itself.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Testbed {

struct SanLunWrite {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool failed = false;
  bool operator==(const SanLunWrite &) const = default;
};

/* The extra fields of a device-table line (SanLunPath::extra) that log every write to the host
 * file `logPath` and, with a length above 0, fail every write overlapping the byte range. */
std::string SanLun_WatchFields(const std::string &logPath, uint64_t failOffset = 0,
                               uint64_t failLength = 0);
/* The writes logged so far, in order; none when the log does not exist. */
std::vector<SanLunWrite> SanLun_ReadWriteLog(const std::string &logPath);

}  // namespace Testbed
