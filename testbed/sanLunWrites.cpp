/*
 * Builds the device-table fields that log a LUN's writes and make a byte range fail, and parses
 * such a log back into records in file order.
 */
#include "testbed/sanLunWrites.h"

#include <fstream>
#include <sstream>

#include "win32/winCrtPoison.h"

namespace Testbed {

std::string SanLun_WatchFields(const std::string &logPath, uint64_t failOffset,
                               uint64_t failLength) {
  std::string path;
  for (char c : logPath) {
    path += c == ' ' ? std::string("%20") : std::string(1, c);
  }
  std::string fields = "writelog=" + path;
  if (failLength > 0) {
    fields += " failwrite=" + std::to_string(failOffset) + "+" + std::to_string(failLength);
  }
  return fields;
}

std::vector<SanLunWrite> SanLun_ReadWriteLog(const std::string &logPath) {
  std::vector<SanLunWrite> writes;
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    SanLunWrite write;
    std::string mark;
    // Lines that do not start with two numbers are skipped. "4096 512 failed" gives a failed
    // write, "4096 512" one that succeeded.
    if (words >> write.offset >> write.length) {
      write.failed = static_cast<bool>(words >> mark) && mark == "failed";
      writes.push_back(write);
    }
  }
  return writes;
}

}  // namespace Testbed
