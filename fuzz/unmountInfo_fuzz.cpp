/*
 * A mount directory's "unmount.dat" made of the input, read as the unmounter and the clean-up of
 * leftover mount directories read it. What reads is written back over it: a value that would
 * split a line is refused, anything else must give four CR LF lines that read back the same, and
 * no "1-unmount.dat" is left behind.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzzScratch.h"
#include "heskSdkClient/heskSdkException.h"
#include "zubLib/mountCoordinator.h"

namespace {

using ZubLib::Mount::UnmountInfo;

std::string hostDir;
std::string winDir;

bool Read(UnmountInfo *info) {
  try {
    ZubLib::Mount::ReadUnmountInfo(winDir, *info);
    return true;
  } catch (const HeskSdkClient::HeskSdkException &) {
    return false;
  }
}

bool Writable(const std::string &value) {
  return value.find_first_of(std::string("\r\n\x1a\0", 4)) == std::string::npos;
}

bool Same(const UnmountInfo &a, const UnmountInfo &b) {
  return a.detachType == b.detachType && a.vmSpec == b.vmSpec && a.snapshotId == b.snapshotId &&
         a.modeName == b.modeName;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzScratch_Paths("mount", &hostDir, &winDir);
  std::filesystem::create_directory(hostDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostDir + "/unmount.dat", data, size);
  UnmountInfo info;
  if (!Read(&info)) {
    return 0;
  }
  bool writable = Writable(info.detachType) && Writable(info.vmSpec) &&
                  Writable(info.snapshotId) && Writable(info.modeName);
  try {
    ZubLib::Mount::WriteUnmountInfo(winDir, info);
  } catch (const HeskSdkClient::HeskSdkException &) {
    if (writable) {
      abort();
    }
    return 0;
  }
  std::ifstream in(hostDir + "/unmount.dat", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UnmountInfo again;
  if (!writable || std::filesystem::exists(hostDir + "/1-unmount.dat") ||
      bytes != info.detachType + "\r\n" + info.vmSpec + "\r\n" + info.snapshotId + "\r\n" +
                   info.modeName + "\r\n" ||
      !Read(&again) || !Same(again, info)) {
    abort();
  }
  return 0;
}
