/* A drive of the stand-in's device table (\\.\PhysicalDrive3, over a file of the test's state
 * directory) and disks that map it whole ("fullDevice"), for raw-device mapping clones. */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "win32/standinState.h"

constexpr char kMappedDrive[] = "\\\\.\\PhysicalDrive3";

/* Puts the drive in the device table with `contents` as its sectors. */
inline void MapDrive(const std::string &root, const std::string &contents) {
  std::filesystem::create_directories(root + "/luns");
  std::ofstream(root + "/luns/lun3", std::ios::binary) << contents;
  ASSERT_TRUE(StandIn_WriteState(
      "devices",
      "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000300 drive=3 file=" + root + "/luns/lun3\n"));
  ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 3:0:65536\n"));
}

inline std::string DriveContents(const std::string &root) {
  std::ifstream in(root + "/luns/lun3", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/* A descriptor at `path` that maps the whole drive. */
inline KestorError CreateDriveDisk(const std::string &path) {
  KestorCreateParam param = {};
  param.adapterType = 3;
  param.createType = CREATETYPE_FULL_DEVICE;
  param.descriptorPath = path.c_str();
  param.device = kMappedDrive;
  return Kestor_Create(&param, nullptr, nullptr);
}
