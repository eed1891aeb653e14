/*
 * The test image library: a shared object, built from the bridge's interface alone
 * (v2iVendorApi.h; never linked with the disk library), that answers the entry points of all
 * three image kinds, so a test maps "sbimageapi.dll", "V2iKestor.dll" and "acronis_api_vs.dll"
 * to it. Every image is a plain host file of sectors that the test writes, named in Windows
 * form on drive C: (a ShadowProtect list serves its first file; a TIB volume is the file of the
 * volume's name in the image's directory). Its settings are an exported record,
 * "TestImageLibrary_Settings" (a pointer to it), which the test sets and reads: the password
 * every open demands, what the opens were given, the TIB backup information, and how many V2I
 * reads fail with the reopen code.
 */
#pragma once

#include <cstdint>

#include "v2iutil/v2iVendorApi.h"

constexpr uint32_t kTestImageTextUnits = 512;

struct TestImageLibrarySettings {
  /* An open with another password fails; empty: any password. */
  char16_t password[kTestImageTextUnits];
  /* What the last open was given: the name (ShadowProtect: the list; TIB: the directory and
   * the volume, joined with '|') and the password. */
  char16_t lastName[kTestImageTextUnits];
  char16_t lastPassword[kTestImageTextUnits];
  /* Handed out by KARVOGetBackupSystemInfo. */
  const KarvoBackupInfo *tibInfo;
  /* V2I reads that fail with the reopen code before reads succeed again (other failures give
   * another code). */
  uint32_t reopenFailures;
  uint32_t opens;
  uint32_t closes;
  uint32_t infoFrees;
};
