/*
 * VHD tests: images from the testbed's writer in the scratch directory, opened through the disk
 * library or through an extent table, content that names each sector, and the outside tool
 * (qemu-img) when this machine has it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/kestorSettings.h"
#include "public/memaligned.h"
#include "testbed/vhdWriter.h"

/* Sector content that names its image and sector; sectors listed in `zero` stay zeros. */
inline std::string VhdContent(char tag, uint64_t sectors) {
  return Pattern(tag, 0, sectors);
}

/* Stores a big-endian number into a file's bytes. */
inline void SetBE(std::string *bytes, size_t at, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
}

/* Runs a shell command; its exit status. */
inline int VhdRun(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline bool VhdHaveQemuImg() {
  static const bool have = VhdRun("command -v qemu-img") == 0;
  return have;
}

#define VHD_NEED_QEMU_IMG()                                                               \
  do {                                                                                    \
    if (!VhdHaveQemuImg()) {                                                              \
      GTEST_SKIP() << "qemu-img is not installed (Debian qemu-utils): outside-tool case " \
                      "skipped";                                                          \
    }                                                                                     \
  } while (0)

class VhdDiskTest : public OpenDiskTest {
 protected:
  void SetUp() override {
    OpenDiskTest::SetUp();
    kestorSettings = kestorDefaultSettings;
  }
  void TearDown() override {
    for (ExtentHeader *extent : extents_) {
      EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
    }
    OpenDiskTest::TearDown();
    kestorSettings = kestorDefaultSettings;
  }
  std::string HostPath(const std::string &name) const { return Scratch() + "/" + name; }
  void WriteImage(const std::string &name, const Testbed::VhdImageSpec &spec) const {
    ASSERT_TRUE(Testbed::VhdWriteImage(HostPath(name), spec));
  }
  Testbed::VhdLayout Layout(const std::string &name) const {
    Testbed::VhdLayout layout;
    EXPECT_EQ(Testbed::VhdReadLayout(ReadScratch(name), &layout), "") << name;
    return layout;
  }
  /* A format's probe on a handle of the scratch file. */
  bool Probe(const std::string &name, bool (*probe)(ObjLibHandle)) const {
    std::string path = Path(name);
    ObjLibOpenParams params = {};
    params.objectID = path.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    params.ioMgrName = "Simple";
    ObjLibHandle handle = 0;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &handle)));
    bool answer = probe(handle);
    ObjLib_Close(&handle);
    return answer;
  }
  uint64_t FileSize(const std::string &name) const {
    return std::filesystem::file_size(HostPath(name));
  }
  static std::string ReadDisk(KestorHandle *handle, uint64_t start, uint64_t sectors) {
    std::string buffer(sectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, start, sectors, buffer.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    return buffer;
  }
  static KestorError WriteDisk(KestorHandle *handle, uint64_t start, const std::string &data) {
    return Kestor_WriteSectors(handle, start, data.size() / 512, data.data(), nullptr, nullptr);
  }
  /* Opens an image through an extent table as the descriptor layer does. */
  KestorError OpenExtent(int32_t type, const std::string &name, ExtentHeader **extent,
                         uint32_t flags = 0) {
    ExtentOpenParams params = {flags, 2, 0, 0, static_cast<uint32_t>(type)};
    std::string line = " \"" + name + "\" ";
    KestorError error = ExtentTypeToInterface(type)->Open(
        &params, line.c_str(), WinScratch().c_str(), 16, nullptr, extent);
    if (error == KESTOR_SUCCESS) {
      extents_.push_back(*extent);
    }
    return error;
  }
  KestorError CloseExtent(ExtentHeader *extent) {
    std::erase(extents_, extent);
    return extent->interface->Close(extent);
  }
  /* Reads through the extent's slot 3 into an aligned buffer. */
  static std::string ReadExtent(ExtentHeader *extent, int64_t start, int64_t sectors,
                                KestorError expect = KESTOR_SUCCESS) {
    size_t bytes = static_cast<size_t>(sectors) * 512;
    char *buffer = static_cast<char *>(Aligned_Malloc(bytes, 4096));
    memset(buffer, 0x5A, bytes);
    EXPECT_EQ(ExtentTest_Transfer(extent, start, sectors, buffer, true), expect);
    std::string out(buffer, bytes);
    Aligned_Free(buffer);
    return out;
  }
  static KestorError WriteExtent(ExtentHeader *extent, int64_t start, const std::string &data) {
    char *buffer = static_cast<char *>(Aligned_Malloc(data.size(), 4096));
    memcpy(buffer, data.data(), data.size());
    KestorError error =
        ExtentTest_Transfer(extent, start, static_cast<int64_t>(data.size() / 512), buffer, false);
    Aligned_Free(buffer);
    return error;
  }
  std::vector<ExtentHeader *> extents_;
};
